#include "gateway/BridgeEngine.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/HostList.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "gateway/GatewaySessionTraffic.h"
#include "gateway/IcmpMessages.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"
#include "platform/UniqueFd.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"
#include "sessions/WebServerSwitch.h"

namespace qw {

ProgramInstance<TBridgeEngine> BridgeEngine("BridgeEngine");

TBridgeEngine* LockedBridgeEngine() {
  AssertServerLockHeld();
  return BridgeEngine.TryGet();
}

namespace {

constexpr uint8_t kFirstHost = 3;
constexpr uint8_t kLastHost = 254;
constexpr const char* kZeroMacText = "00-00-00-00-00-00";
// How long a capture thread waits awake for the next frame; see OpenSide.
constexpr int32_t kBusyPollMicroseconds = 50;

bool IsCustomerOctet(uint8_t octet) {
  return octet >= kFirstHost && octet <= kLastHost;
}

bool IsZero(const TMacAddress& mac) {
  return mac == TMacAddress{};
}

// A frame sent to the adapter, not one the promiscuous capture overheard between two other
// hosts: to its own MAC (any while that is not known), or, where groups count, to a
// broadcast or multicast MAC.
bool SentToAdapter(const TFrameView& frame, const TMacAddress& own, bool groups) {
  const uint8_t* destination = frame.Data();
  if (groups && (destination[0] & 0x01) != 0) return true;
  return IsZero(own) || std::equal(own.begin(), own.end(), destination);
}

// A dotted address or 0 for anything else (blank, a name, a malformed text).
uint32_t AddressOrZero(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  int dots = 0;
  for (char c : t) {
    if (c == '.') {
      ++dots;
    } else if (!ascii::IsDigit(c)) {
      return 0;
    }
  }
  if (dots != 3) return 0;
  try {
    return StrToIP(t);
  } catch (const EConvertError&) {
    return 0;
  }
}

// The texts of one column of every row; none without a database.
std::vector<std::string> ColumnTexts(const std::string& sql, const std::string& column) {
  std::vector<std::string> texts;
  TdmDBCommon* db = dmDBCommon.TryGet();
  if (!db) return texts;
  auto q = db->NewQuery(sql);
  q->Open();
  for (; !q->Eof(); q->Next()) texts.push_back(q->FieldByName(column).AsString());
  return texts;
}

// The session's MAC text as bytes; zero when empty or malformed.
TMacAddress SessionMac(const TConnectedUser& session) {
  try {
    if (!session.MACAddress.empty()) return StrToMac(session.MACAddress);
  } catch (const EConvertError&) {
  }
  return {};
}

}  // namespace

// --- the real adapters ------------------------------------------------------------------

void TSnoopBridgePorts::OpenSide(TSnoop& snoop, int32_t index, TSnoop::TOnCaptureEvent handler) {
  if (snoop.Active() && snoop.AdapterIndex() == index) return;
  snoop.Close();
  snoop.ReadTimeOut = 1;
  // A forwarded connection's next frame usually follows within microseconds (its
  // acknowledgement, the rest of a window): waiting for it awake saves the wake-up on
  // every round trip.
  snoop.BusyPoll = kBusyPollMicroseconds;
  snoop.SetAdapterIndex(index);
  snoop.OnCapture = std::move(handler);
  snoop.Open();
}

void TSnoopBridgePorts::Open(int32_t internetIndex, int32_t lanIndex, TBridgeEngine& engine) {
  OpenSide(internet_, internetIndex, [&engine](TSnoop&, const TCapturedFrame& frame) {
    engine.SnoopLan1InternetCapture(frame);
  });
  OpenSide(lan_, lanIndex, [&engine](TSnoop&, const TCapturedFrame& frame) {
    engine.SnoopLan2InternetCapture(frame);
  });
}

void TSnoopBridgePorts::Close() {
  internet_.Close();
  lan_.Close();
}

std::string TBridgePorts::AdapterName(int32_t index) const {
  const std::vector<std::string> names = AdapterNames();
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return {};
  return names[static_cast<size_t>(index)];
}

// --- settings -----------------------------------------------------------------------------

TBridgeSettings TBridgeSettings::FromConfig() {
  const TServerConfig& c = *ServerConfig;
  TBridgeSettings s;
  s.HotspotEnabled = c.HotspotEnabled;
  s.UsePayPal = c.UsePayPal;
  s.UseInternalNAT = c.UseInternalNAT;
  s.AccessPointMode = c.AccessPointMode;
  s.UsaDCHPServer = c.UsaDCHPServer;
  s.AllowIPChange = c.AllowIPChange;
  s.RedirectMode = c.RedirectMode;
  s.DHCPStartIP = c.DHCPStartIP;
  s.DCHPDNSServer1 = c.DCHPDNSServer1;
  s.DCHPDNSServer2 = c.DCHPDNSServer2;
  s.IPRouterWANStr = c.IPRouterWANStr;
  s.IPRouterLANStr = c.IPRouterLANStr;
  s.HostsAllowed = c.HostsAllowed;
  s.NewFlowsPerSecond = static_cast<uint32_t>(std::max(0, c.GatewayNewFlowsPerSecond));
  s.NatLifetimePercent = static_cast<uint32_t>(std::clamp(c.GatewayNatLifetimePercent, 1, 100));
  s.ServerPorts = ServerListeningPorts(c);
  s.WebPort = ListeningPort(WebServerPortSetting(c.WebServer.Port));
  return s;
}

// --- the engine ---------------------------------------------------------------------------

TBridgeEngine::TBridgeEngine(std::unique_ptr<TBridgePorts> ports,
                             std::unique_ptr<TGatewayMachine> machine,
                             std::shared_ptr<TWebServerSwitch> web, EventLoop* loop, Clock& clock)
    : ports_(std::move(ports)),
      machine_(std::move(machine)),
      web_(std::move(web)),
      clock_(clock),
      nat_(clock) {
  if (loop)
    bandTimer_ = std::make_unique<EventLoop::Timer>(
        *loop, kBandInterval, [this] { ProcessBandControlleBuffer(); }, false);
  internetOut_.SetNext(&ports_->Internet());
  lanOut_.SetNext(&ports_->Lan());
  internetBuffer_.reserve(2048);
  lanBuffer_.reserve(2048);
}

TBridgeEngine::~TBridgeEngine() {
  try {
    if (bandTimer_) bandTimer_->SetEnabled(false);
    ports_->Close();
  } catch (...) {
  }
}

void TBridgeEngine::SetRedirect(TBridgeRedirect* redirect) {
  ServerLockGuard lock(ServerLock());
  redirect_ = redirect;
}

void TBridgeEngine::StopTimer() {
  if (bandTimer_) bandTimer_->SetEnabled(false);
}

void TBridgeEngine::Start(int32_t internetIndex, int32_t lanIndex,
                          const TBridgeSettings& settings) {
  if (bandTimer_) bandTimer_->SetEnabled(false);
  {
    ServerLockGuard lock(ServerLock());
    active_ = false;
    settings_ = settings;
  }
  if ((settings.HotspotEnabled || settings.UsePayPal) && web_ && !web_->Running())
    web_->StartIfNeeded();
  if (!settings.HotspotEnabled) return;

  StartCaptures(internetIndex, lanIndex);
  computerName_ = GetLocalComputerName();
  ReadInternetSide(internetIndex);
  ReadLanSide(lanIndex);

  const std::string source = settings.AccessPointMode ? lanAddressText_ : settings.IPRouterLANStr;
  const std::string prefix = IPNetworkPrefix(source);
  {
    ServerLockGuard lock(ServerLock());
    lanPrefix_ = prefix;
    lanNetwork_ = prefix == "0.0.0" ? 0 : AddressOrZero(prefix + ".0");
  }
  if (lanNetwork_ == 0) return;
  if (!machine_->PrepareHost(ports_->AdapterName(internetIndex), ports_->AdapterName(lanIndex),
                             lanAddress_)) {
    ports_->Close();  // the kernel would forward beside us, or reset translated flows
    return;
  }

  SetLanRoute(lanIndex);
  ControlDhcp();
  if (redirect_) redirect_->Started(*this);
  if (!redirect_)
    LogQuietly(
        "Gateway: the redirection to the portal is not available yet: web requests of "
        "devices not logged in are dropped");
  LoadMacWhiteList();
  RebuildIPsAllowedList();
  LoadServiceAddresses();

  const bool webRunning = web_ && web_->Running();
  {
    ServerLockGuard lock(ServerLock());
    active_ = webRunning && internetIndex != lanIndex && ports_->Active();
  }
  if (bandTimer_) bandTimer_->SetEnabled(active_);
}

void TBridgeEngine::StartCaptures(int32_t internetIndex, int32_t lanIndex) {
  ports_->Open(internetIndex, lanIndex, *this);
}

void TBridgeEngine::ReadInternetSide(int32_t internetIndex) {
  const TAdapterAddresses facts = machine_->AdapterFacts(ports_->AdapterName(internetIndex));
  const uint32_t mtu = AdapterMtu(ports_->AdapterName(internetIndex));
  TMacAddress gatewayMac{};
  bool logged = false;
  ResolveNeighbour(facts.Gateway, gatewayMac, logged, 1000);
  ServerLockGuard lock(ServerLock());
  internetGateway_ = facts.Gateway;
  internetMac_ = facts.Mac;
  internetAddress_ = facts.Address;
  internetGatewayMac_ = gatewayMac;
  internetGatewayMacLogged_ = logged;
  internetMtu_ = mtu;
  internetOut_.SetMtu(mtu);
  internetMask_ = facts.Netmask;
  nat_.PublicAddress = facts.Address;
  nat_.Enabled = settings_.UseInternalNAT;
  nat_.NewFlowsPerSecond = settings_.NewFlowsPerSecond;
  nat_.LifetimePercent = settings_.NatLifetimePercent;
  nat_.ReservePorts(settings_.ServerPorts);
}

void TBridgeEngine::ReadLanSide(int32_t lanIndex) {
  const TAdapterAddresses facts = machine_->AdapterFacts(ports_->AdapterName(lanIndex));
  const uint32_t mtu = AdapterMtu(ports_->AdapterName(lanIndex));
  const uint32_t router = settings_.AccessPointMode ? 0 : AddressOrZero(settings_.IPRouterWANStr);
  TMacAddress routerMac{};
  bool logged = false;
  if (!settings_.AccessPointMode) ResolveNeighbour(router, routerMac, logged, 1000);
  ServerLockGuard lock(ServerLock());
  lanMtu_ = mtu;
  lanOut_.SetMtu(mtu);
  lanMask_ = facts.Netmask;
  lanMac_ = facts.Mac;
  lanRouter_ = router;
  lanRouterMac_ = routerMac;
  lanRouterMacLogged_ = logged;
  lanAddress_ = facts.Address;
  lanAddressText_ = IPToStr(facts.Address);
}

// The adapter's MTU as the kernel has it; 1500 for an adapter it does not know. Asked of a
// socket, which lives in the server's network namespace (sysfs may show another's).
uint32_t TBridgeEngine::AdapterMtu(const std::string& adapter) {
  ifreq request{};
  if (adapter.empty() || adapter.size() >= sizeof(request.ifr_name)) return kDefaultMtu;
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.Valid()) return kDefaultMtu;
  std::memcpy(request.ifr_name, adapter.data(), adapter.size());
  if (::ioctl(control.Get(), SIOCGIFMTU, &request) < 0) return kDefaultMtu;
  const int mtu = request.ifr_mtu;
  return mtu < 576 || mtu > 65535 ? kDefaultMtu : static_cast<uint32_t>(mtu);
}

// A neighbour that does not answer keeps a zero MAC: frames that need it wait, and the
// band timer asks again every second. The failure is logged once until it answers.
void TBridgeEngine::ResolveNeighbour(uint32_t address, TMacAddress& mac, bool& logged, int waitMs) {
  if (address == 0) return;
  TMacAddress found{};
  if (machine_->ArpLookup(address, found, waitMs) && !IsZero(found)) {
    if (logged) LogQuietly("ARP: " + IPToStr(address) + " answers as " + MacToText(found));
    mac = found;
    logged = false;
    return;
  }
  if (!logged)
    LogQuietly("ARP: no answer from " + IPToStr(address) +
               ": frames through it are held back until it answers");
  logged = true;
}

void TBridgeEngine::RetryMissingNeighbours() {
  const uint32_t now = clock_.TickCount();
  if (now - lastArpRetry_ < kArpRetryMs) return;
  lastArpRetry_ = now;
  if (IsZero(internetGatewayMac_))
    ResolveNeighbour(internetGateway_, internetGatewayMac_, internetGatewayMacLogged_, 0);
  if (!settings_.AccessPointMode && IsZero(lanRouterMac_))
    ResolveNeighbour(lanRouter_, lanRouterMac_, lanRouterMacLogged_, 0);
}

void TBridgeEngine::SetLanRoute(int32_t lanIndex) {
  const std::string network = lanPrefix_ + ".0/24";
  std::vector<std::string> argv;
  if (settings_.AccessPointMode) {
    const std::string adapter = ports_->AdapterName(lanIndex);
    if (adapter.empty()) return;
    argv = {"ip", "route", "replace", network, "dev", adapter, "src", lanAddressText_};
  } else {
    const uint32_t router = AddressOrZero(settings_.IPRouterWANStr);
    if (router == 0) {
      LogQuietly("Gateway: IPRouterWANStr \"" + settings_.IPRouterWANStr +
                 "\" is no address; the route to the LAN is left as it is");
      return;
    }
    argv = {"ip", "route", "replace", network, "via", IPToStr(router)};
  }
  if (!machine_->RunCommand(argv))
    LogQuietly("Gateway: the route to " + network + " could not be set");
}

void TBridgeEngine::ControlDhcp() {
  if (!settings_.AccessPointMode || !settings_.UsaDCHPServer) {
    machine_->ControlDhcp(nullptr);
    return;
  }
  try {
    machine_->ControlDhcp(nullptr);
    TDhcpPlan plan;
    plan.StartOctet = settings_.DHCPStartIP;
    plan.ServerAddress = lanAddressText_;
    plan.Dns1 = settings_.DCHPDNSServer1;
    plan.Dns2 = Trim(settings_.DCHPDNSServer2).empty() ? std::string() : settings_.DCHPDNSServer2;
    plan.SubnetPrefix = lanPrefix_;
    machine_->ControlDhcp(&plan);
  } catch (const std::exception& e) {
    LogQuietly(
        "Unable to start internal DCHP server. Please disable other DCHP server on your "
        "system ! (" +
        std::string(e.what()) + ")");
  }
}

void TBridgeEngine::LoadMacWhiteList() {
  std::vector<TMacAddress> list;
  for (const std::string& text : ColumnTexts("Select * From MacAddressWhiteList", "MacAddress")) {
    std::string digits;
    for (char c : text)
      if (c != '-') digits += c;
    try {
      list.push_back(StrToMac(Trim(digits)));
    } catch (const EConvertError&) {
      // One mistyped row must not keep the rest of the start (DNS, the walled garden, the
      // band timer) from the devices.
      LogQuietly("Gateway: MacAddressWhiteList row \"" + text +
                 "\" is not a MAC address; it is skipped");
    }
  }
  ServerLockGuard lock(ServerLock());
  whiteList_ = std::move(list);
}

// Resolved on a thread of their own: the start never waits for the DNS.
void TBridgeEngine::RebuildIPsAllowedList() {
  std::vector<std::string> names;
  for (const std::string& host : ParseHostList(settings_.HostsAllowed)) {
    const std::string name = Trim(host);
    if (!name.empty()) names.push_back(name);
  }
  hostsAllowed_.reset();
  hostsAllowed_ =
      std::make_unique<THostsAllowedResolver>(std::move(names), &allowed_, machine_->HostLookup());
}

// The DNS servers that unauthenticated devices may ask, and the servers that may speak
// TCP 9393 across the gateway.
void TBridgeEngine::LoadServiceAddresses() {
  std::vector<uint32_t> dns;
  for (const std::string* text : {&settings_.DCHPDNSServer1, &settings_.DCHPDNSServer2})
    if (uint32_t a = AddressOrZero(*text)) dns.push_back(a);
  std::vector<uint32_t> peers;
  for (const std::string& text : ColumnTexts("Select Address From Servers", "Address")) {
    if (uint32_t a = AddressOrZero(text)) {
      peers.push_back(a);
    } else if (!Trim(text).empty()) {
      for (const std::string& address : machine_->ResolveHost(Trim(text)))
        if (uint32_t r = AddressOrZero(address)) peers.push_back(r);
    }
  }
  ServerLockGuard lock(ServerLock());
  dnsServers_ = std::move(dns);
  serverPeers_ = std::move(peers);
}

bool TBridgeEngine::IsOwnAddress(uint32_t address) const {
  const uint32_t net = address >> 8;
  return (internetGateway_ != 0 && net == internetGateway_ >> 8) ||
         (lanNetwork_ != 0 && net == lanNetwork_ >> 8) ||
         (lanAddress_ != 0 && net == lanAddress_ >> 8);
}

bool TBridgeEngine::IsServerAddress(uint32_t address) const {
  return address != 0 &&
         (address == lanAddress_ || address == internetAddress_ || address == nat_.PublicAddress);
}

bool TBridgeEngine::Contains(const std::vector<uint32_t>& list, uint32_t address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

bool TBridgeEngine::IsWhite(const TMacAddress& mac) const {
  return !IsZero(mac) && std::find(whiteList_.begin(), whiteList_.end(), mac) != whiteList_.end();
}

bool TBridgeEngine::IsForwardableOutside(const TFrameView& frame) const {
  if ((frame.Data()[0] & 0x01) != 0) return false;  // a broadcast or multicast MAC
  const uint32_t destination = frame.DestinationAddress();
  return IsUnicastHostAddress(destination) && !IsKnownNetworkEdge(destination);
}

// The network and broadcast addresses (RFC 919, 922) of the networks the gateway knows:
// its two adapters' subnets and the customers' /24. Those of other networks cannot be told
// from hosts (a .255 or a .0 is a host of a /23), so they are forwarded, and the router of
// their own network keeps its directed broadcasts in (RFC 2644).
bool TBridgeEngine::IsKnownNetworkEdge(uint32_t address) const {
  const auto edge = [address](uint32_t member, uint32_t mask) {
    // A /31 or /32 has neither (RFC 3021).
    if (member == 0 || mask == 0 || mask > 0xFFFFFFFCu) return false;
    if ((address & mask) != (member & mask)) return false;
    const uint32_t host = address & ~mask;
    return host == 0 || host == ~mask;
  };
  return edge(internetAddress_, internetMask_) || edge(lanAddress_, lanMask_) ||
         edge(lanNetwork_, 0xFFFFFF00u);
}

bool TBridgeEngine::ForwardHop(TFrameView& frame, uint32_t exitMtu, uint32_t errorSource,
                               const TMacAddress& errorSourceMac,
                               const TMacAddress& errorDestinationMac, TFrameSender& reply) {
  const auto answer = [&](uint8_t type, uint8_t code, uint16_t mtu) {
    const std::vector<uint8_t> error =
        BuildIcmpError(frame, type, code, mtu, errorSource, errorSourceMac, errorDestinationMac);
    if (!error.empty()) SendRawFrame(&reply, error.data(), error.size());
  };
  if (frame.Ttl() <= 1) {
    answer(kIcmpTimeExceeded, kIcmpCodeTtlExceeded, 0);
    return false;
  }
  if (frame.TotalLength() > exitMtu) {
    // The way out fragments what it may; the rest is the sender's to make smaller.
    if (frame.DontFragment()) {
      answer(kIcmpUnreachable, kIcmpCodeFragmentationNeeded, static_cast<uint16_t>(exitMtu));
      return false;
    }
    if (frame.IpCapturedLength() < frame.TotalLength()) return false;  // cut short: no pieces
  }
  frame.DecrementTtl();
  if (frame.IsTCP())
    frame.ClampTcpMss(static_cast<uint16_t>(std::min(internetMtu_, lanMtu_) - kIpTcpHeaders));
  return true;
}

bool TBridgeEngine::HopOutwards(TFrameView& frame) {
  return ForwardHop(frame, internetMtu_, lanAddress_, lanMac_, frame.SourceMac(), lanOut_);
}

bool TBridgeEngine::HopInwards(TFrameView& frame) {
  return ForwardHop(frame, lanMtu_, internetAddress_, internetMac_, frame.SourceMac(),
                    internetOut_);
}

bool TBridgeEngine::IsDnsQuery(const TFrameView& frame) const {
  return frame.IsUDP() && frame.DestinationPort() == kDnsPort &&
         Contains(dnsServers_, frame.DestinationAddress());
}

bool TBridgeEngine::IsDnsAnswer(const TFrameView& frame) const {
  return frame.IsUDP() && frame.SourcePort() == kDnsPort &&
         Contains(dnsServers_, frame.SourceAddress());
}

// A segment of the server protocol passes only between a LAN host and a configured server.
bool TBridgeEngine::IsServerPeerSegment(const TFrameView& frame, uint32_t peer) const {
  return frame.IsTCP() && frame.SourcePort() == kServerPort && Contains(serverPeers_, peer);
}

TGatewaySessionTraffic* TBridgeEngine::TrafficOf(TConnectedUser& session) {
  TSessionTraffic* traffic = session.Traffic();
  return traffic ? traffic->GatewayTraffic() : nullptr;
}

// --- frames from the internet -------------------------------------------------------------

void TBridgeEngine::SnoopLan1InternetCapture(const TCapturedFrame& captured) {
  ServerLockGuard lock(ServerLock());
  internetBuffer_.assign(captured.Data, captured.Data + captured.CapturedLength);
  TFrameView frame(internetBuffer_.data(), internetBuffer_.size());
  if (!frame.IsIPv4() || !SentToAdapter(frame, internetMac_, false)) return;
  try {
    if (nat_.Enabled && frame.DestinationAddress() == nat_.PublicAddress) nat_.TranslateBack(frame);
    HandleInternetFrame(frame, captured.WireLength);
  } catch (const std::exception& e) {
    throw std::runtime_error("SnoopLan1InternetCapture :" + std::string(e.what()));
  }
}

void TBridgeEngine::HandleInternetFrame(TFrameView& frame, uint32_t wireLength) {
  const uint32_t destination = frame.DestinationAddress();
  const uint8_t octet = static_cast<uint8_t>(destination & 0xFF);
  if (!InLan(destination) || !IsCustomerOctet(octet)) {
    if (frame.SourceAddress() == internetAddress_ && settings_.RedirectMode == 0 && redirect_)
      redirect_->Response(*this, frame, octet);
    return;
  }
  TConnectionManager* manager = ConnectionManager.TryGet();
  const int index = manager ? manager->IndexOfHostOctet(octet) : -1;
  TConnectedUser* session = index >= 0 ? &manager->Session(index) : nullptr;
  const uint32_t source = frame.SourceAddress();
  const bool peer = IsServerPeerSegment(frame, source);
  bool pass = session != nullptr || IsDnsAnswer(frame) || peer;
  if (!pass)
    pass = (settings_.AccessPointMode && IsWhite(hostMacs_[octet])) || Contains(allowed_, source);
  if (!pass) {
    // The web server's segments that the redirection passes on cross this hop too.
    if (settings_.RedirectMode == 1 && redirect_ && frame.IsTCP() &&
        frame.SourcePort() == kHttpPort && HopInwards(frame))
      redirect_->Response(*this, frame, octet);
    return;
  }
  const TMacAddress& next = settings_.AccessPointMode ? hostMacs_[octet] : lanRouterMac_;
  if (IsZero(next)) return;  // the device (or the LAN router) is not known yet
  if (!HopInwards(frame)) return;
  frame.SetDestinationMac(next);
  if (!session) {
    SendRawFrame(&lanOut_, frame.Data(), frame.Length());
    return;
  }
  // Counted once sent: a frame the band drops costs the customer nothing.
  const uint32_t counted = peer ? 0 : wireLength;
  TGatewaySessionTraffic* traffic = TrafficOf(*session);
  if (!traffic) {
    SendRawFrame(&lanOut_, frame.Data(), frame.Length());
    session->TrafficoGeneratoByte += counted;
    return;
  }
  if (frame.IsTCP() && frame.SourcePort() == kHttpPort && !frame.Payload().empty())
    traffic->Logger().LogHttpResponse(frame);
  traffic->Band().Send(frame.Data(), frame.Length(), TBandController::kDownload, counted);
  session->TrafficoGeneratoByte += static_cast<int64_t>(traffic->Band().TakeSentBytes());
}

// --- frames from the LAN ------------------------------------------------------------------

void TBridgeEngine::SnoopLan2InternetCapture(const TCapturedFrame& captured) {
  ServerLockGuard lock(ServerLock());
  lanBuffer_.assign(captured.Data, captured.Data + captured.CapturedLength);
  TFrameView frame(lanBuffer_.data(), lanBuffer_.size());
  // A frame between two devices of the LAN that reaches us (a hub, a switch flooding) is
  // theirs, not ours to forward.
  if (!frame.IsIPv4() || !SentToAdapter(frame, lanMac_, true)) return;
  int sessionIndex = -1;
  try {
    HandleLanFrame(frame, captured.WireLength, sessionIndex);
  } catch (const std::exception& e) {
    throw std::runtime_error("SnoopLan2InternetCapture :" + std::string(e.what()) +
                             " IP4:" + std::to_string(frame.SourceAddress() & 0xFF) +
                             " IndConn:" + std::to_string(sessionIndex));
  }
}

TConnectedUser* TBridgeEngine::FollowIPChange(TConnectionManager& manager, const TMacAddress& mac,
                                              uint8_t octet, int& index) {
  index = manager.IndexOfMAC(mac);
  if (index < 0) return nullptr;
  TConnectedUser& session = manager.Session(index);
  session.HostOctet = octet;
  session.IP = lanPrefix_ + "." + std::to_string(octet);
  manager.Reindex(index);
  WorkstationMoved(session.IDWorkstation, session.IP);
  return &session;
}

// The session's Workstations row gets the new address as IP and ComputerName.
void TBridgeEngine::WorkstationMoved(int32_t idWorkstation, const std::string& address) {
  TdmDBCommon* db = dmDBCommon.TryGet();
  if (!db) return;
  db->ExecSQL("Update Workstations Set IP=?, ComputerName=? Where IDWorkstation=?",
              {address, address, idWorkstation});
}

// The session a LAN frame rides on. In access-point mode the frame must come from the MAC
// the session's device is known by; another device using that address gets no session.
TConnectedUser* TBridgeEngine::SessionOfLanFrame(TConnectionManager* manager,
                                                 const TFrameView& frame, uint8_t octet,
                                                 int& index) {
  index = manager ? manager->IndexOfHostOctet(octet) : -1;
  TConnectedUser* session = index >= 0 ? &manager->Session(index) : nullptr;
  if (!settings_.AccessPointMode) return session;
  const TMacAddress mac = frame.SourceMac();
  if (session) {
    TMacAddress expected = SessionMac(*session);
    if (IsZero(expected)) expected = hostMacs_[octet];
    if (!IsZero(expected) && expected != mac) {
      index = -1;
      return nullptr;
    }
    hostMacs_[octet] = mac;
    return session;
  }
  // Without a session the address is free: the device using it is the one answers go to.
  hostMacs_[octet] = mac;
  if (manager && settings_.AllowIPChange) session = FollowIPChange(*manager, mac, octet, index);
  return session;
}

void TBridgeEngine::FillSessionMac(TConnectedUser& session) {
  if (session.MACAddress != kZeroMacText && !session.MACAddress.empty()) return;
  const TMacAddress& mac = hostMacs_[session.HostOctet];
  if (IsZero(mac)) return;
  session.MACAddress = MacToText(mac);
  if (TConnectionManager* manager = ConnectionManager.TryGet()) {
    const int index = manager->IndexOfHostOctet(session.HostOctet);
    if (index >= 0 && &manager->Session(index) == &session) manager->Reindex(index);
  }
}

void TBridgeEngine::HandleLanFrame(TFrameView& frame, uint32_t wireLength, int& sessionIndex) {
  const uint32_t source = frame.SourceAddress();
  const uint8_t octet = static_cast<uint8_t>(source & 0xFF);
  if (!InLan(source) || !IsCustomerOctet(octet)) return;
  const uint32_t destination = frame.DestinationAddress();
  // Every frame of a host tells its MAC, those to the portal too (before its login).
  TConnectionManager* manager = ConnectionManager.TryGet();
  TConnectedUser* session = SessionOfLanFrame(manager, frame, octet, sessionIndex);
  // The server's own addresses are the kernel's to answer, never the internet's.
  if (IsServerAddress(destination) || !IsForwardableOutside(frame)) return;
  const bool dnsQuery = IsDnsQuery(frame);
  const bool peer = IsServerPeerSegment(frame, destination);
  bool pass = session != nullptr || dnsQuery || peer;
  if (!pass) pass = IsWhite(frame.SourceMac()) || Contains(allowed_, destination);
  const bool web = frame.IsTCP() && frame.DestinationPort() == kHttpPort;
  if (!pass) {
    // Mode 0 hands the request to the local web server; the others send it on, one hop on.
    if (web && redirect_ && (settings_.RedirectMode == 0 || HopOutwards(frame)))
      redirect_->Request(*this, frame, octet);
    return;
  }
  if (web && redirect_ && redirect_->Follow(*this, frame, octet)) return;
  if (IsZero(internetGatewayMac_)) return;  // held back until the gateway answers ARP

  TGatewaySessionTraffic* traffic = session ? TrafficOf(*session) : nullptr;
  uint32_t counted = 0;
  if (session) {
    TRequestInfo info;
    if (!IsOwnAddress(destination)) {
      session->LastSeen = clock_.Now();
      FillSessionMac(*session);
      if (traffic) info = traffic->Logger().LogRequestUrl(frame);
    }
    if (!dnsQuery && traffic &&
        !traffic->Firewall().CheckFrame(frame, info, session->RechargeMode, &lanAnswer_)) {
      if (!lanAnswer_.empty()) SendRawFrame(&lanOut_, lanAnswer_.data(), lanAnswer_.size());
      return;
    }
    if (!peer) counted = wireLength;
  }
  if (!HopOutwards(frame) || !nat_.Translate(frame)) return;
  frame.SetDestinationMac(internetGatewayMac_);
  frame.SetSourceMac(internetMac_);
  // Counted once sent: a frame the band drops costs the customer nothing.
  if (traffic) {
    traffic->Band().Send(frame.Data(), frame.Length(), TBandController::kUpload, counted);
    session->TrafficoGeneratoByte += static_cast<int64_t>(traffic->Band().TakeSentBytes());
  } else {
    SendRawFrame(&internetOut_, frame.Data(), frame.Length());
    if (session) session->TrafficoGeneratoByte += counted;
  }
}

// --- timer and notices --------------------------------------------------------------------

void TBridgeEngine::ProcessBandControlleBuffer() {
  if (bandTimer_) bandTimer_->SetEnabled(false);
  try {
    ServerLockGuard lock(ServerLock());
    if (TConnectionManager* manager = ConnectionManager.TryGet())
      for (int i = 0; i < manager->Count(); ++i) {
        TConnectedUser& session = manager->Session(i);
        if (session.ConncectionType == 0) continue;
        if (TGatewaySessionTraffic* traffic = TrafficOf(session)) {
          traffic->Band().Flush();
          session.TrafficoGeneratoByte += static_cast<int64_t>(traffic->Band().TakeSentBytes());
        }
      }
    RetryMissingNeighbours();
  } catch (const std::exception& e) {
    LogQuietly("ProcessBandControlleBuffer :" + std::string(e.what()));
  }
  if (bandTimer_) bandTimer_->SetEnabled(active_);
}

void TBridgeEngine::NetworkInfoChanged() {
  NotifyManagers(kSectionsNetwork);
}

}  // namespace qw
