#include "gateway/BridgeEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DbValue.h"
#include "gateway/DHCPServer.h"
#include "gateway/GatewayEngines.h"
#include "gateway/GatewayFrames.h"
#include "gateway/GatewayRedirection.h"
#include "gateway/GatewaySessionTraffic.h"
#include "platform/TunDevice.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"
#include "sessions/WebServerSwitch.h"
#include "support/DataFolder.h"
#include "support/EmbeddedDatabase.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::BuildFrame;
using test::FrameSpec;
using test::Get16;
using test::Get32;
using test::Ip;
using test::kTcp;
using test::kUdp;
using test::RecordingSender;

const TMacAddress kWanMac{0x0A, 0, 0, 0, 0, 0x01};
const TMacAddress kLanMac{0x0A, 0, 0, 0, 0, 0x02};
const TMacAddress kGatewayMac{0x0A, 0, 0, 0, 0, 0xFE};
const TMacAddress kRouterMac{0x0A, 0, 0, 0, 0, 0xFD};
const TMacAddress kDeviceMac{0x0C, 0, 0, 0, 0, 0x10};
const TMacAddress kOtherMac{0x0C, 0, 0, 0, 0, 0x66};
const TMacAddress kWhiteMac{0x0C, 0, 0, 0, 0, 0x77};

const uint32_t kWanAddress = Ip(203, 0, 113, 2);
const uint32_t kWanGateway = Ip(203, 0, 113, 1);
const uint32_t kLanAddress = Ip(192, 168, 50, 1);
const uint32_t kLanDevice = Ip(192, 168, 50, 10);
const uint32_t kRemote = Ip(93, 184, 216, 34);
const uint32_t kDns = Ip(198, 51, 100, 53);
const uint32_t kOtherDns = Ip(198, 51, 100, 99);
const uint32_t kPeerServer = Ip(198, 51, 100, 7);
const uint32_t kGarden = Ip(198, 51, 100, 80);
const uint32_t kRouterWan = Ip(10, 9, 0, 2);

// Also notes how deep the sending thread holds ServerLock.
class LockNotingSender : public RecordingSender {
 public:
  void SendRawFrame(const uint8_t* frame, size_t length) override {
    depths.push_back(ServerLockDepth());
    RecordingSender::SendRawFrame(frame, length);
  }
  std::vector<int> depths;
};

// The two adapters of a test: frames are fed to the handlers by the test, sends recorded.
class FakePorts : public TBridgePorts {
 public:
  void Open(int32_t internetIndex, int32_t lanIndex, TBridgeEngine& engine) override {
    opened = {internetIndex, lanIndex};
    handler = &engine;
    active = internetIndex >= 0 && lanIndex >= 0;
  }
  void Close() override { active = false; }
  bool Active() const override { return active; }
  TFrameSender& Internet() override { return internet; }
  TFrameSender& Lan() override { return lan; }
  std::vector<std::string> AdapterNames() const override { return {"wan0", "lan0", "lo"}; }

  std::pair<int32_t, int32_t> opened{-1, -1};
  TBridgeEngine* handler = nullptr;
  bool active = false;
  RecordingSender internet;
  LockNotingSender lan;
};

// A web server that runs, or starts when asked.
class FakeWebServer : public TWebServerSwitch {
 public:
  explicit FakeWebServer(bool running) : running(running) {}
  bool Running() override { return running; }
  void StartIfNeeded() override {
    ++starts;
    running = true;
  }
  bool running;
  int starts = 0;
};

TMacAddress MacAt(const std::vector<uint8_t>& f, size_t at) {
  TMacAddress m{};
  std::copy(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 6), m.begin());
  return m;
}

std::vector<uint8_t> WithMacs(std::vector<uint8_t> f, const TMacAddress& dst,
                              const TMacAddress& src) {
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  return f;
}

std::vector<uint8_t> WithTtl(std::vector<uint8_t> f, uint8_t ttl) {
  f[22] = ttl;
  TFrameView(f.data(), f.size()).RecomputeIpChecksum();
  return f;
}

// A TCP segment with these flags and a maximum segment size option (no payload).
std::vector<uint8_t> Segment(uint32_t source, uint16_t sourcePort, uint32_t destination,
                             uint16_t destinationPort, uint8_t flags, uint16_t mss) {
  FrameSpec s;
  s.source = source;
  s.sourcePort = sourcePort;
  s.destination = destination;
  s.destinationPort = destinationPort;
  s.tcpOptionWords = 1;
  std::vector<uint8_t> f = BuildFrame(s);
  f[47] = flags;
  f[54] = 2;
  f[55] = 4;
  test::Put16(f, 56, mss);
  TFrameView(f.data(), f.size()).RecomputeTransportChecksum();
  return f;
}
uint16_t MssOf(const std::vector<uint8_t>& f) {
  return f.size() >= 58 && f[54] == 2 ? Get16(f, 56) : 0;
}

// The IPv4 payloads of fragments put back together, after checking each piece: header
// checksum, length within mtu, the same identification, offsets following each other and
// more-fragments on all but the last. Empty when a check failed.
std::vector<uint8_t> Reassembled(const std::vector<std::vector<uint8_t>>& pieces, size_t mtu) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::vector<uint8_t>& f = pieces[i];
    const size_t ihl = test::IpHeaderLength(f);
    const size_t total = Get16(f, 16);
    const uint16_t word = Get16(f, 20);
    const bool last = i + 1 == pieces.size();
    EXPECT_TRUE(test::IpChecksumValid(f)) << i;
    EXPECT_LE(total, mtu) << i;
    EXPECT_EQ(f.size(), 14 + total) << i;
    EXPECT_EQ(Get16(f, 18), Get16(pieces[0], 18)) << i;
    EXPECT_EQ((word & 0x1FFF) * 8u, data.size()) << i;
    EXPECT_EQ((word & 0x2000) != 0, !last) << i;
    if (!last) {
      EXPECT_EQ((total - ihl) % 8, 0u) << i;
    }
    if (::testing::Test::HasFailure()) return {};
    data.insert(data.end(), f.begin() + static_cast<long>(14 + ihl), f.end());
  }
  return data;
}

// The engine on fake adapters and a fake machine, with the program's connection manager and
// an embedded database holding one white-listed MAC and one sibling server (and a server
// row without an address).
class BridgeEngineTest : public ::testing::Test {
 public:
  // The machine of a test: what it is asked is recorded in the fixture.
  class FakeMachine : public TGatewayMachine {
   public:
    explicit FakeMachine(BridgeEngineTest& t) : t_(t) {}
    TAdapterAddresses AdapterFacts(const std::string& name) override {
      TAdapterAddresses f;
      if (name == "wan0") f = {kWanAddress, 0xFFFFFF00u, kWanGateway, kWanMac, true};
      if (name == "lan0") f = {t_.lanAddress_, 0xFFFFFF00u, 0, kLanMac, true};
      return f;
    }
    bool ArpLookup(uint32_t address, TMacAddress& mac, int) override {
      ++t_.arpCalls_[address];
      auto it = t_.neighbours_.find(address);
      if (it == t_.neighbours_.end()) return false;
      mac = it->second;
      return true;
    }
    bool RunCommand(const std::vector<std::string>& argv) override {
      t_.commands_.push_back(argv);
      return true;
    }
    std::vector<std::string> ResolveHost(const std::string& host) override {
      return host == "garden.test" ? std::vector<std::string>{IPToStr(kGarden)}
                                   : std::vector<std::string>{};
    }
    // The walled garden's names as the test's DNS knows them.
    std::shared_ptr<THostLookup> HostLookup() override {
      class Garden : public THostLookup {
       public:
        THostAddresses Lookup(const std::string& host) override {
          if (host != "garden.test") return {};
          return {{kGarden}, 300};
        }
      };
      return std::make_shared<Garden>();
    }
    bool PrepareHost(const std::string& wan, const std::string& lan, uint32_t address) override {
      t_.hostPlans_.push_back(wan + "|" + lan + "|" + IPToStr(address));
      return t_.hostReady_;
    }
    void ControlDhcp(const TDhcpPlan* plan) override {
      if (dhcp) {
        ApplyDhcpPlan(*dhcp, plan);
        return;
      }
      t_.dhcp_.push_back(plan ? plan->SubnetPrefix + "|" + plan->ServerAddress + "|" + plan->Dns1 +
                                    "|" + plan->Dns2 + "|" + std::to_string(plan->StartOctet)
                              : "stop");
    }
    // A real DHCP control in place of the record.
    std::shared_ptr<TDHCPServer> dhcp;

   private:
    BridgeEngineTest& t_;
  };

  // The gateway's objects of each session, on the test's adapters and clock.
  class Traffics : public TSessionTrafficMaker {
   public:
    explicit Traffics(BridgeEngineTest& t) : t_(t) {}
    std::unique_ptr<TSessionTraffic> MakeSessionTraffic() override {
      TGatewaySessionTraffic::TOptions o;
      o.firewall.IsOwnAddress = [this](uint32_t a) { return t_.engine_->IsOwnAddress(a); };
      o.uploadSender = &t_.engine_->InternetOut();
      o.downloadSender = &t_.engine_->LanOut();
      o.clock = &t_.clock_;
      return std::make_unique<TGatewaySessionTraffic>(std::move(o));
    }

   private:
    BridgeEngineTest& t_;
  };

  BridgeEngineTest() {
    if (!database_.Connect()) return;
    AddRow("MacAddressWhiteList", "MacAddress", "0C-00-00-00-00-77");
    AddRow("Servers", "Address", IPToStr(kPeerServer));
    AddRow("Servers", "Address", "");
  }
  ~BridgeEngineTest() override { ConnectionManager.Reset(); }

  void SetUp() override {
    ASSERT_TRUE(dmDBCommon->Connected());
    SessionTrafficMaker.Set(std::make_shared<Traffics>(*this));
    settings_.HotspotEnabled = true;
    settings_.DCHPDNSServer1 = IPToStr(kDns);
    settings_.HostsAllowed = "http://garden.test";
    settings_.IPRouterWANStr = IPToStr(kRouterWan);
    settings_.IPRouterLANStr = "192.168.50.1";
    engine_ = NewEngine();
  }
  void TearDown() override {
    engine_.reset();
    ServerLockGuard lock(ServerLock());
    while (manager_.Count() > 0) manager_.Remove(0);
    SessionTrafficMaker.Clear();
  }

  // An engine on fresh fake adapters (ports_ and machine_ then are its).
  std::unique_ptr<TBridgeEngine> NewEngine() {
    auto ports = std::make_unique<FakePorts>();
    ports_ = ports.get();
    auto machine = std::make_unique<FakeMachine>(*this);
    machine_ = machine.get();
    return std::make_unique<TBridgeEngine>(std::move(ports), std::move(machine), web_, nullptr,
                                           clock_);
  }
  static TConnectionManager& NewConnectionManager() {
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
    return *ConnectionManager;
  }
  void AddRow(const std::string& table, const std::string& column, const std::string& text) {
    TDbRecord r;
    r.Set(column, text);
    dmDBCommon->InsertRecord(table, r);
  }

  // A start, and the walled garden's names looked up once (off the start, on their thread).
  void StartGateway() {
    engine_->Start(0, 1, settings_);
    if (engine_->HostsAllowed()) {
      ASSERT_TRUE(engine_->HostsAllowed()->WaitForRounds(1, std::chrono::seconds(10)));
    }
  }

  TConnectedUser& AddSession(uint8_t octet, const std::string& mac = "0C-00-00-00-00-10") {
    auto s = std::make_unique<TConnectedUser>();
    s->HostOctet = octet;
    s->IP = "192.168.50." + std::to_string(octet);
    s->MACAddress = mac;
    s->ConncectionType = 1;
    s->IDWorkstation = 40 + octet;
    TConnectedUser& ref = *s;
    ServerLockGuard lock(ServerLock());
    manager_.Add(std::move(s));
    return ref;
  }
  static TGatewaySessionTraffic& Traffic(TConnectedUser& s) {
    return *s.Traffic()->GatewayTraffic();
  }

  // Feeds one frame to a side; returns what that side's opposite sent.
  void FromLan(std::vector<uint8_t> f, const TMacAddress& source = kDeviceMac,
               const TMacAddress& destination = kLanMac) {
    f = WithMacs(std::move(f), destination, source);
    TCapturedFrame c{
        {}, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), f.data()};
    engine_->SnoopLan2InternetCapture(c);
  }
  void FromInternet(std::vector<uint8_t> f, const TMacAddress& destination = kWanMac) {
    f = WithMacs(std::move(f), destination, kGatewayMac);
    TCapturedFrame c{
        {}, static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()), f.data()};
    engine_->SnoopLan1InternetCapture(c);
  }
  static std::vector<uint8_t> Up(uint8_t protocol, uint32_t destination, uint16_t dport,
                                 uint16_t sport = 40000, uint32_t source = kLanDevice,
                                 std::string payload = "x") {
    FrameSpec s;
    s.protocol = protocol;
    s.source = source;
    s.destination = destination;
    s.sourcePort = sport;
    s.destinationPort = dport;
    s.payload = std::move(payload);
    return BuildFrame(s);
  }
  static std::vector<uint8_t> Down(uint8_t protocol, uint32_t source, uint16_t sport,
                                   uint32_t destination = kLanDevice, uint16_t dport = 40000) {
    FrameSpec s;
    s.protocol = protocol;
    s.source = source;
    s.destination = destination;
    s.sourcePort = sport;
    s.destinationPort = dport;
    s.payload = "y";
    return BuildFrame(s);
  }

  test::ScopedDataFolder folder_;
  test::ScopedEmbeddedDatabase database_{folder_};
  test::ManualClock clock_;
  TConnectionManager& manager_ = NewConnectionManager();
  std::shared_ptr<FakeWebServer> web_ = std::make_shared<FakeWebServer>(true);
  FakePorts* ports_ = nullptr;
  FakeMachine* machine_ = nullptr;
  TBridgeSettings settings_;
  std::unique_ptr<TBridgeEngine> engine_;
  uint32_t lanAddress_ = kLanAddress;
  std::map<uint32_t, TMacAddress> neighbours_{{kWanGateway, kGatewayMac}, {kRouterWan, kRouterMac}};
  std::map<uint32_t, int> arpCalls_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::string> dhcp_;
  bool hostReady_ = true;
  std::vector<std::string> hostPlans_;
};

// --- start -----------------------------------------------------------------------------------

TEST_F(BridgeEngineTest, AccessPointStartSetsRouteDhcpListsAndBecomesActive) {
  settings_.DCHPDNSServer2 = "   ";
  StartGateway();
  EXPECT_TRUE(engine_->Active());
  EXPECT_EQ(ports_->opened, std::make_pair(0, 1));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], (std::vector<std::string>{"ip", "route", "replace", "192.168.50.0/24",
                                                    "dev", "lan0", "src", "192.168.50.1"}));
  EXPECT_EQ(dhcp_, (std::vector<std::string>{"stop", "192.168.50|192.168.50.1|198.51.100.53||50"}));
  EXPECT_EQ(engine_->GetLanIP(), "192.168.50.1");
  EXPECT_EQ(engine_->InternetGatewayMac(), kGatewayMac);
  EXPECT_EQ(engine_->Nat().PublicAddress, kWanAddress);
  EXPECT_EQ(engine_->MacWhiteList(), std::vector<TMacAddress>{kWhiteMac});
  ASSERT_NE(engine_->HostsAllowed(), nullptr);
  ASSERT_TRUE(engine_->HostsAllowed()->WaitForRounds(1, std::chrono::seconds(10)));
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(engine_->AllowedAddresses(), std::vector<uint32_t>{kGarden});
  }
  EXPECT_TRUE(engine_->IsOwnAddress(Ip(192, 168, 50, 200)));
  EXPECT_TRUE(engine_->IsOwnAddress(Ip(203, 0, 113, 77)));
  EXPECT_FALSE(engine_->IsOwnAddress(kRemote));
}

TEST_F(BridgeEngineTest, RouterModeRoutesThroughTheRouterAndStopsDhcp) {
  settings_.AccessPointMode = false;
  settings_.IPRouterLANStr = "172.20.5.1";
  StartGateway();
  EXPECT_TRUE(engine_->Active());
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], (std::vector<std::string>{"ip", "route", "replace", "172.20.5.0/24",
                                                    "via", "10.9.0.2"}));
  EXPECT_EQ(dhcp_, std::vector<std::string>{"stop"});
  EXPECT_EQ(engine_->LanRouterMac(), kRouterMac);
  EXPECT_EQ(engine_->LanNetwork(), Ip(172, 20, 5, 0));
}

TEST_F(BridgeEngineTest, StartsThatLeaveTheGatewayInactive) {
  struct Case {
    const char* name;
    std::function<void(BridgeEngineTest&)> prepare;
    int32_t internet, lan;
    size_t commands;
  };
  const std::vector<Case> cases = {
      {"hotspot off", [](BridgeEngineTest& t) { t.settings_.HotspotEnabled = false; }, 0, 1, 0},
      {"no LAN address", [](BridgeEngineTest& t) { t.lanAddress_ = 0; }, 0, 1, 0},
      {"same adapter twice", [](BridgeEngineTest&) {}, 1, 1, 1},
      {"no internet adapter", [](BridgeEngineTest&) {}, -1, 1, 1},
      {"machine not ready", [](BridgeEngineTest& t) { t.hostReady_ = false; }, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    commands_.clear();
    lanAddress_ = kLanAddress;
    hostReady_ = true;
    hostPlans_.clear();
    c.prepare(*this);
    engine_->Start(c.internet, c.lan, settings_);
    EXPECT_FALSE(engine_->Active());
    EXPECT_EQ(commands_.size(), c.commands);
    if (!hostReady_) {
      EXPECT_FALSE(ports_->Active());
      EXPECT_EQ(hostPlans_, (std::vector<std::string>{"wan0|lan0|192.168.50.1"}));
    }
  }
}

// A white-list row that is no MAC address is logged and skipped; the rest of the list is
// loaded and the start runs to its end.
TEST_F(BridgeEngineTest, AWhiteListRowThatIsNoMacIsSkipped) {
  AddRow("MacAddressWhiteList", "MacAddress", "not-a-mac");
  StartGateway();
  EXPECT_TRUE(engine_->Active());
  EXPECT_EQ(engine_->MacWhiteList(), std::vector<TMacAddress>{kWhiteMac});
  EXPECT_NE(folder_.Log().find("\"not-a-mac\" is not a MAC address"), std::string::npos)
      << folder_.Log();
}

// A start with the hotspot or the payments on wants the web server: one that does not run
// is started, and the gateway runs only once it does.
TEST_F(BridgeEngineTest, AStartStartsTheWebServerItNeeds) {
  struct Case {
    const char* name;
    bool hotspot, payments, running;
    int starts;
    bool active;
  } cases[] = {
      {"hotspot, web server stopped", true, false, false, 1, true},
      {"hotspot, web server running", true, false, true, 0, true},
      {"payments only", false, true, false, 1, false},
      {"neither", false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_->running = c.running;
    web_->starts = 0;
    settings_.HotspotEnabled = c.hotspot;
    settings_.UsePayPal = c.payments;
    StartGateway();
    EXPECT_EQ(web_->starts, c.starts);
    EXPECT_EQ(engine_->Active(), c.active);
  }
}

// --- a logged-in customer --------------------------------------------------------------------

TEST_F(BridgeEngineTest, ALoggedInCustomersFramesAreTranslatedCountedAndAnswered) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  const auto up = Up(kTcp, kRemote, 443);
  FromLan(up);
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  const auto& out = ports_->internet.sent[0];
  EXPECT_EQ(Get32(out, 26), kWanAddress);
  EXPECT_EQ(Get32(out, 30), kRemote);
  EXPECT_EQ(MacAt(out, 0), kGatewayMac);
  EXPECT_EQ(MacAt(out, 6), kWanMac);
  EXPECT_TRUE(test::IpChecksumValid(out));
  EXPECT_TRUE(test::TransportChecksumValid(out));
  EXPECT_EQ(s.TrafficoGeneratoByte, static_cast<int64_t>(up.size()));
  EXPECT_EQ(Traffic(s).Logger().Records().size(), 1u);  // the HTTPS connection

  const auto down = Down(kTcp, kRemote, 443, kWanAddress, 40000);
  FromInternet(down);
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  const auto& in = ports_->lan.sent[0];
  EXPECT_EQ(Get32(in, 30), kLanDevice);
  EXPECT_EQ(MacAt(in, 0), kDeviceMac);
  EXPECT_TRUE(test::TransportChecksumValid(in));
  EXPECT_EQ(s.TrafficoGeneratoByte, static_cast<int64_t>(up.size() + down.size()));
}

TEST_F(BridgeEngineTest, TheSessionsFirewallDropsWhatItsGroupDenies) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  TFirewallGroupRules rules;
  rules.IPFilterType = 1;  // deny list
  rules.IPFilter = IPToStr(kRemote);
  Traffic(s).Firewall().Load(rules, {}, false, 7);
  FromLan(Up(kTcp, kRemote, 443));
  FromLan(Up(kTcp, Ip(93, 184, 216, 35), 443));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(Get32(ports_->internet.sent[0], 30), Ip(93, 184, 216, 35));
}

TEST_F(BridgeEngineTest, TheBandTimerSendsWhatTheUploadLimitHeldBack) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  Traffic(s).LoadBand({1, 0, true, false});  // 1 byte per ms upload
  for (int i = 0; i < 51; ++i) FromLan(Up(kUdp, kRemote, 5000));
  EXPECT_EQ(ports_->internet.sent.size(), 50u);
  EXPECT_EQ(Traffic(s).Band().QueuedFrames(TBandController::kUpload), 1u);
  engine_->ProcessBandControlleBuffer();  // no time has passed
  EXPECT_EQ(ports_->internet.sent.size(), 50u);
  for (int i = 0; i < 4000 && ports_->internet.sent.size() == 50u; ++i) {
    clock_.Advance(10);
    engine_->ProcessBandControlleBuffer();
  }
  EXPECT_EQ(ports_->internet.sent.size(), 51u);
}

TEST_F(BridgeEngineTest, PagesAreLoggedAndTheOwnNetworkSkipsLogAndFirewall) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  TFirewallGroupRules rules;
  rules.IPFilterType = TFirewall::kAllowList;
  rules.IPFilter = IPToStr(kRemote);
  Traffic(s).Firewall().Load(rules, {}, false, 7);

  FromLan(Up(kTcp, kRemote, 80, 40000, kLanDevice,
             "GET /news HTTP/1.1\r\nHost: example.test\r\nAccept-Language: en\r\n\r\n"));
  FrameSpec answer;
  answer.source = kRemote;
  answer.destination = kWanAddress;
  answer.sourcePort = 80;
  answer.destinationPort = 40000;
  answer.payload = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>";
  FromInternet(BuildFrame(answer));
  ASSERT_EQ(Traffic(s).Logger().Records().size(), 1u);
  EXPECT_EQ(Traffic(s).Logger().Records()[0].Url, "http://example.test/news");

  const auto own = Up(kTcp, Ip(192, 168, 50, 77), 443);
  const int64_t before = s.TrafficoGeneratoByte;
  FromLan(own);                                   // outside the allow list, but our own network
  FromLan(Up(kUdp, Ip(93, 184, 216, 35), 5000));  // outside the allow list
  EXPECT_EQ(ports_->internet.sent.size(), 2u);
  EXPECT_EQ(Get32(ports_->internet.sent[1], 30), Ip(192, 168, 50, 77));
  EXPECT_EQ(s.TrafficoGeneratoByte - before, static_cast<int64_t>(own.size()));
  EXPECT_EQ(Traffic(s).Logger().Records().size(), 1u);
}

// --- devices not logged in -------------------------------------------------------------------

TEST_F(BridgeEngineTest, AnUnauthenticatedWebRequestGoesToTheRedirectionOthersAreDropped) {
  std::vector<std::pair<char, uint8_t>> calls;
  class Recorder : public TBridgeRedirect {
   public:
    explicit Recorder(std::vector<std::pair<char, uint8_t>>& calls) : calls_(calls) {}
    void Started(TBridgeEngine&) override {}
    void Request(TBridgeEngine&, TFrameView&, uint8_t octet) override {
      calls_.emplace_back('q', octet);
    }
    void Response(TBridgeEngine&, TFrameView&, uint8_t octet) override {
      calls_.emplace_back('r', octet);
    }
    bool Follow(TBridgeEngine&, TFrameView&, uint8_t) override { return false; }

   private:
    std::vector<std::pair<char, uint8_t>>& calls_;
  } recorder(calls);
  engine_->SetRedirect(&recorder);
  StartGateway();
  FromLan(Up(kTcp, kRemote, 80));
  FromLan(Up(kTcp, kRemote, 443));
  FromLan(Up(kUdp, kRemote, 5000));
  FromLan(Up(kTcp, kLanAddress, 80));  // the portal itself: the kernel's
  FromInternet(Down(kTcp, kRemote, 80, kLanDevice, 40000));
  EXPECT_TRUE(ports_->internet.sent.empty());
  EXPECT_TRUE(ports_->lan.sent.empty());
  EXPECT_EQ(calls, (std::vector<std::pair<char, uint8_t>>{{'q', 10}, {'r', 10}}));
}

// The slot filled as the program fills it: the device's GET reaches the web server
// translated; the server's answer becomes, for the device, the 302 to the portal, and the
// server gets its reset. With another mode the answers never reach the device.
TEST_F(BridgeEngineTest, TheRedirectionSlotSendsABlockedDeviceToThePortal) {
  TGatewayRedirection redirection(
      []() -> std::unique_ptr<TTunDevice> { throw std::runtime_error("no TUN in this test"); });
  redirection.Redirector().PageNumber = [] { return 1007u; };
  engine_->SetRedirect(&redirection);
  for (uint8_t mode : std::initializer_list<uint8_t>{1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ports_->internet.sent.clear();
    ports_->lan.sent.clear();
    settings_.RedirectMode = mode;
    StartGateway();
    EXPECT_FALSE(redirection.LocalAnswersRunning());

    // The handshake opens the connection; only after it does a request head leave.
    std::vector<uint8_t> syn = Up(kTcp, kRemote, 80, 40000, kLanDevice, "");
    syn[34 + 13] = 0x02;
    TFrameView(syn.data(), syn.size()).RecomputeTransportChecksum();
    FromLan(syn);
    ASSERT_EQ(ports_->internet.sent.size(), 1u);
    ports_->internet.sent.clear();
    FromLan(Up(kTcp, kRemote, 80, 40000, kLanDevice, "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ports_->internet.sent.size(), 1u);
    const std::vector<uint8_t> request = ports_->internet.sent[0];
    EXPECT_EQ(MacAt(request, 0), kGatewayMac);
    EXPECT_EQ(MacAt(request, 6), kWanMac);
    EXPECT_EQ(Get32(request, 14 + 12), kWanAddress) << "translated";
    EXPECT_TRUE(test::TransportChecksumValid(request));
    const uint16_t publicPort = Get16(request, 34);

    FrameSpec answer;
    answer.source = kRemote;
    answer.sourcePort = 80;
    answer.destination = kWanAddress;
    answer.destinationPort = publicPort;
    answer.payload = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    FromInternet(BuildFrame(answer));
    if (mode != 1) {
      EXPECT_TRUE(ports_->lan.sent.empty());
      EXPECT_EQ(ports_->internet.sent.size(), 1u);
      continue;
    }
    ASSERT_EQ(ports_->internet.sent.size(), 2u);
    const std::vector<uint8_t> reset = ports_->internet.sent[1];
    EXPECT_EQ(reset.size(), TRedirector::kResetFrameSize);
    EXPECT_EQ(Get32(reset, 14 + 16), kRemote);
    EXPECT_EQ(Get16(reset, 34), publicPort);
    EXPECT_EQ(reset[34 + 13], 0x04) << "RST only";
    ASSERT_EQ(ports_->lan.sent.size(), 1u);
    const std::vector<uint8_t> redirect = ports_->lan.sent[0];
    EXPECT_EQ(MacAt(redirect, 0), kDeviceMac);
    EXPECT_EQ(MacAt(redirect, 6), kLanMac);
    EXPECT_EQ(Get32(redirect, 14 + 16), kLanDevice);
    EXPECT_EQ(Get16(redirect, 36), 40000);
    EXPECT_TRUE(test::IpChecksumValid(redirect));
    EXPECT_TRUE(test::TransportChecksumValid(redirect));
    const std::string text(redirect.begin() + 54, redirect.end());
    EXPECT_EQ(text, TRedirector::BuildRedirectText("192.168.50.1", 7));
    EXPECT_EQ(folder_.Log().find("redirection to the portal is not available"), std::string::npos);
  }
}

TEST_F(BridgeEngineTest, ModeZeroWithoutATunDeviceIsLoggedAndDropsTheRequests) {
  TGatewayRedirection redirection(
      []() -> std::unique_ptr<TTunDevice> { throw std::runtime_error("TUN refused"); });
  engine_->SetRedirect(&redirection);
  settings_.RedirectMode = 0;
  StartGateway();
  EXPECT_FALSE(redirection.LocalAnswersRunning());
  EXPECT_NE(folder_.Log().find("redirection to the local web server cannot run (TUN refused)"),
            std::string::npos)
      << folder_.Log();
  FromLan(Up(kTcp, kRemote, 80, 40000, kLanDevice, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(ports_->internet.sent.empty());
  EXPECT_TRUE(ports_->lan.sent.empty());
}

// Mode 0 on a real TUN device: the local stack's answer is read by the redirection's own
// thread and sent to the device holding ServerLock as any holder does (counted, so that a
// release within lets go of it).
TEST_F(BridgeEngineTest, TheLocalAnswersReaderSendsHoldingServerLock) {
  test::TestNetns netns;
  if (!netns.Why().empty()) GTEST_SKIP() << netns.Why();
  ASSERT_TRUE(netns.Exec({"ip", "addr", "add", "203.0.113.2/24", "dev", "qwa"}));
  ASSERT_TRUE(netns.Enter());
  LockNotingSender& lan = ports_->lan;
  {
    TGatewayRedirection redirection;
    engine_->SetRedirect(&redirection);
    settings_.RedirectMode = 0;
    StartGateway();
    if (!redirection.LocalAnswersRunning()) {
      netns.Leave();
      GTEST_SKIP() << "no TUN device here: " << folder_.Log();
    }
    // Nobody listens on port 80 here: the local stack answers with a reset.
    FromLan(Up(kTcp, kRemote, 80, 40000, kLanDevice, "GET / HTTP/1.1\r\n\r\n"));
    const bool answered = test::WaitUntil(
        [&] {
          ServerLockGuard lock(ServerLock());
          return !lan.sent.empty();
        },
        5s);
    redirection.StopLocalAnswers();
    EXPECT_TRUE(answered) << "no answer from the local stack";
    engine_->SetRedirect(nullptr);
  }
  netns.Leave();
  ASSERT_FALSE(lan.depths.empty());
  EXPECT_EQ(lan.depths[0], 1);
}

// The DHCP slot filled as the program fills it, over a program that cannot serve and with
// a setting that would add a line: the start goes on, the log says why, nothing is served.
TEST_F(BridgeEngineTest, TheDhcpSlotLogsAFailedStartWithItsReason) {
  struct Case {
    std::string dns;
    std::string why;
  };
  for (const Case& c : {Case{"198.51.100.53", "exit code 1"},
                        Case{"198.51.100.53\nport=53", "could not be written"}}) {
    SCOPED_TRACE(c.dns);
    std::filesystem::remove(folder_.File(kErrorLogName));
    auto dhcp = std::make_shared<TDHCPServer>(std::string(), "false");
    machine_->dhcp = dhcp;
    settings_.DCHPDNSServer1 = c.dns;
    StartGateway();
    EXPECT_TRUE(engine_->Active()) << "the gateway runs without its DHCP server";
    const std::string log = folder_.Log();
    EXPECT_NE(log.find("Unable to start internal DCHP server. Please disable other DCHP server "
                       "on your system !"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_FALSE(dhcp->RunningPid());
    const std::string config = test::ReadFile(dhcp->ConfigPath());
    EXPECT_EQ(config.find("port=53"), std::string::npos) << config;
  }
}

TEST_F(BridgeEngineTest, WhiteListedMacAndWalledGardenPassInBothDirections) {
  StartGateway();
  const uint32_t white = Ip(192, 168, 50, 20);
  FromLan(Up(kTcp, kRemote, 443, 40000, white), kWhiteMac);
  FromInternet(Down(kTcp, kRemote, 443, white, 40000));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  EXPECT_EQ(MacAt(ports_->lan.sent[0], 0), kWhiteMac);

  FromLan(Up(kTcp, kGarden, 443));
  FromInternet(Down(kTcp, kGarden, 443));
  EXPECT_EQ(ports_->internet.sent.size(), 2u);
  EXPECT_EQ(ports_->lan.sent.size(), 2u);
  // The same device elsewhere is still held.
  FromLan(Up(kTcp, kRemote, 443));
  FromInternet(Down(kTcp, kRemote, 443));
  EXPECT_EQ(ports_->internet.sent.size(), 2u);
  EXPECT_EQ(ports_->lan.sent.size(), 2u);
}

// The gateway is a hop: TTL one lower, time exceeded where it ends, fragmentation needed
// for a frame too large that may not be fragmented.
TEST_F(BridgeEngineTest, ForwardedFramesLoseOneHopAndTheGatewayAnswersWithIcmpErrors) {
  StartGateway();
  const uint32_t white = Ip(192, 168, 50, 20);
  auto frame = Up(kUdp, kRemote, 33434, 40000, white);
  FromLan(frame, kWhiteMac);
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(ports_->internet.sent[0][22], 63);
  EXPECT_TRUE(test::IpChecksumValid(ports_->internet.sent[0]));

  for (uint8_t ttl : {1, 0}) {
    frame[22] = ttl;
    TFrameView(frame.data(), frame.size()).RecomputeIpChecksum();
    ports_->lan.sent.clear();
    FromLan(frame, kWhiteMac);
    EXPECT_EQ(ports_->internet.sent.size(), 1u) << "not forwarded";
    ASSERT_EQ(ports_->lan.sent.size(), 1u);
    const auto& error = ports_->lan.sent[0];
    EXPECT_EQ(Get32(error, 26), kLanAddress);
    EXPECT_EQ(Get32(error, 30), white);
    EXPECT_EQ(MacAt(error, 0), kWhiteMac);
    EXPECT_EQ(error[34], 11);
    EXPECT_TRUE(test::IpChecksumValid(error));
    EXPECT_TRUE(test::TransportChecksumValid(error));
    EXPECT_EQ(Get32(error, 42 + 16), kRemote) << "the offending header quoted";
  }

  test::FrameSpec big;
  big.protocol = kUdp;
  big.source = white;
  big.destination = kRemote;
  big.payload = std::string(engine_->InternetMtu(), 'b');
  big.fragment = 0x4000;  // don't fragment
  ports_->lan.sent.clear();
  FromLan(BuildFrame(big), kWhiteMac);
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  const auto& error = ports_->lan.sent[0];
  EXPECT_EQ(error[34], 3);
  EXPECT_EQ(error[35], 4);
  EXPECT_EQ(Get16(error, 40), engine_->InternetMtu());
  EXPECT_TRUE(test::TransportChecksumValid(error));
  EXPECT_LE(error.size(), 14u + 576u);
}

// A packet too large for the adapter it leaves by, that may be fragmented, leaves in
// fragments as a router sends it, in both directions: translated, every piece within the
// MTU, together the whole packet, counted once.
TEST_F(BridgeEngineTest, APacketTooLargeForItsWayOutLeavesInFragments) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  std::string payload(3000, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const auto up = Up(kUdp, kRemote, 5000, 40000, kLanDevice, payload);
  FromLan(up);
  ASSERT_EQ(ports_->internet.sent.size(), 3u);  // 1480 + 1480 + 48 data bytes
  for (const auto& piece : ports_->internet.sent) {
    EXPECT_EQ(Get32(piece, 26), kWanAddress);
    EXPECT_EQ(MacAt(piece, 0), kGatewayMac);
    EXPECT_EQ(piece[22], 63);
  }
  std::vector<uint8_t> whole(ports_->internet.sent[0].begin(),
                             ports_->internet.sent[0].begin() + 34);
  const std::vector<uint8_t> data = Reassembled(ports_->internet.sent, engine_->InternetMtu());
  ASSERT_EQ(data.size(), 8 + payload.size());
  whole.insert(whole.end(), data.begin(), data.end());
  test::Put16(whole, 16, static_cast<uint32_t>(whole.size() - 14));
  test::Put16(whole, 20, 0);
  EXPECT_TRUE(test::TransportChecksumValid(whole)) << "the translated datagram, put together";
  EXPECT_EQ(std::string(whole.begin() + 42, whole.end()), payload);
  EXPECT_EQ(s.TrafficoGeneratoByte, static_cast<int64_t>(up.size()));

  FrameSpec answer;
  answer.protocol = kUdp;
  answer.source = kRemote;
  answer.sourcePort = 5000;
  answer.destination = kWanAddress;
  answer.destinationPort = 40000;
  answer.payload = payload;
  FromInternet(BuildFrame(answer));
  ASSERT_EQ(ports_->lan.sent.size(), 3u);
  for (const auto& piece : ports_->lan.sent) {
    EXPECT_EQ(Get32(piece, 30), kLanDevice);
    EXPECT_EQ(MacAt(piece, 0), kDeviceMac);
  }
  EXPECT_EQ(Reassembled(ports_->lan.sent, engine_->LanMtu()).size(), 8 + payload.size());
}

// The web path of a device not logged in is a hop like any other: TTL one lower (or time
// exceeded where it ends), the size checked against the way out, the MSS of the SYNs
// clamped both ways, so that a request too large for the link is answered instead of lost.
TEST_F(BridgeEngineTest, BeforeLoginTheWebPathIsAHopToo) {
  TGatewayRedirection redirection(
      []() -> std::unique_ptr<TTunDevice> { throw std::runtime_error("no TUN in this test"); });
  engine_->SetRedirect(&redirection);
  settings_.RedirectMode = 1;
  StartGateway();
  const uint16_t mss = static_cast<uint16_t>(std::min(engine_->InternetMtu(), engine_->LanMtu()) -
                                             TBridgeEngine::kIpTcpHeaders);

  FromLan(WithTtl(Segment(kLanDevice, 40000, kRemote, 80, 0x02, 8960), 1));
  EXPECT_TRUE(ports_->internet.sent.empty()) << "a SYN whose TTL ends here left";
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  EXPECT_EQ(ports_->lan.sent[0][34], 11) << "time exceeded";

  FromLan(Segment(kLanDevice, 40000, kRemote, 80, 0x02, 8960));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  const auto syn = ports_->internet.sent[0];
  EXPECT_EQ(syn[22], 63);
  EXPECT_EQ(MssOf(syn), mss);
  EXPECT_TRUE(test::IpChecksumValid(syn));
  EXPECT_TRUE(test::TransportChecksumValid(syn));

  FromInternet(Segment(kRemote, 80, kWanAddress, Get16(syn, 34), 0x12, 8960));
  ASSERT_EQ(ports_->lan.sent.size(), 2u);
  const auto synAck = ports_->lan.sent[1];
  EXPECT_EQ(Get32(synAck, 30), kLanDevice);
  EXPECT_EQ(synAck[22], 63);
  EXPECT_EQ(MssOf(synAck), mss);
  EXPECT_TRUE(test::TransportChecksumValid(synAck));

  // A request head larger than the way out, don't-fragment set as browsers send: the
  // device is told the MTU and sends it again smaller.
  FrameSpec head;
  head.source = kLanDevice;
  head.destination = kRemote;
  head.payload = "GET / HTTP/1.1\r\nX-Filler: " + std::string(engine_->InternetMtu(), 'x');
  head.fragment = 0x4000;
  FromLan(BuildFrame(head));
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  ASSERT_EQ(ports_->lan.sent.size(), 3u);
  EXPECT_EQ(ports_->lan.sent[2][34], 3);
  EXPECT_EQ(ports_->lan.sent[2][35], 4);
  EXPECT_EQ(Get16(ports_->lan.sent[2], 40), engine_->InternetMtu());
}

// Nothing addressed to a whole network leaves for the internet: broadcast and multicast,
// link-local, and the network and broadcast addresses of every network the gateway knows
// (its adapters' subnets, the customers' network). Hosts of other networks whose address
// ends in .255 or .0 are hosts for all the gateway can know, and pass.
TEST_F(BridgeEngineTest, BroadcastsMulticastAndKnownNetworksEdgesNeverLeaveForTheInternet) {
  StartGateway();
  AddSession(10);
  for (uint32_t destination :
       {Ip(255, 255, 255, 255), Ip(192, 168, 50, 255), Ip(192, 168, 50, 0), Ip(224, 0, 0, 251),
        Ip(239, 255, 255, 250), Ip(169, 254, 3, 4), Ip(203, 0, 113, 255), Ip(203, 0, 113, 0)}) {
    SCOPED_TRACE(IPToStr(destination));
    FromLan(Up(kUdp, destination, 5353));
    EXPECT_TRUE(ports_->internet.sent.empty());
  }
  for (uint32_t destination : {Ip(198, 51, 100, 255), Ip(93, 184, 216, 0), Ip(203, 0, 114, 255)})
    FromLan(Up(kUdp, destination, 5353));
  EXPECT_EQ(ports_->internet.sent.size(), 3u);
  ports_->internet.sent.clear();
  // A unicast address in a broadcast frame neither.
  auto broadcast = Up(kUdp, kRemote, 137);
  std::fill(broadcast.begin(), broadcast.begin() + 6, 0xFF);
  std::copy(kDeviceMac.begin(), kDeviceMac.end(), broadcast.begin() + 6);
  TCapturedFrame c{{},
                   static_cast<uint32_t>(broadcast.size()),
                   static_cast<uint32_t>(broadcast.size()),
                   broadcast.data()};
  engine_->SnoopLan2InternetCapture(c);
  EXPECT_TRUE(ports_->internet.sent.empty());
  FromLan(Up(kUdp, kRemote, 137));
  EXPECT_EQ(ports_->internet.sent.size(), 1u) << "the same to the host's own MAC leaves";
}

TEST_F(BridgeEngineTest, FramesToHostsOutsideTheCustomerRangeAreNotForwarded) {
  StartGateway();
  for (int octet : {0, 1, 2, 255})
    FromInternet(Down(kUdp, kDns, 53, Ip(192, 168, 50, octet), 40000));
  FromInternet(Down(kUdp, kDns, 53, Ip(192, 168, 51, 10), 40000));
  EXPECT_TRUE(ports_->lan.sent.empty());
  // A customer host is reached once the gateway has seen its MAC.
  FromInternet(Down(kUdp, kDns, 53));
  EXPECT_TRUE(ports_->lan.sent.empty());
  FromLan(Up(kUdp, kDns, 53));
  FromInternet(Down(kUdp, kDns, 53));
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  EXPECT_EQ(MacAt(ports_->lan.sent[0], 0), kDeviceMac);
}

// --- the safe forms, as a table ---------------------------------------------------------------

TEST_F(BridgeEngineTest, SafeFormsOfTheFrameDecisions) {
  struct Case {
    const char* name;
    bool loggedIn;
    bool fromLan;
    std::vector<uint8_t> frame;
    bool forwarded;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"DNS query to the configured server", false, true, Up(kUdp, kDns, 53), true, false},
      {"DNS query to another server", false, true, Up(kUdp, kOtherDns, 53), false, false},
      {"DNS answer from the configured server", false, false, Down(kUdp, kDns, 53), true, false},
      {"DNS answer from another server", false, false, Down(kUdp, kOtherDns, 53), false, false},
      {"9393 to a configured server", false, true, Up(kTcp, kPeerServer, 50000, 9393), true, false},
      {"9393 to anybody else", false, true, Up(kTcp, kRemote, 50000, 9393), false, false},
      {"9393 from a configured server", false, false, Down(kTcp, kPeerServer, 9393), true, false},
      {"9393 from anybody else", false, false, Down(kTcp, kRemote, 9393), false, false},
      {"9393 of a customer is not counted", true, true, Up(kTcp, kPeerServer, 50000, 9393), true,
       false},
      {"to the LAN adapter address", true, true, Up(kTcp, kLanAddress, 8080), false, false},
      {"to the internet adapter address", true, true, Up(kTcp, kWanAddress, 8080), false, false},
      {"logged-in DNS to another server", true, true, Up(kUdp, kOtherDns, 53), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartGateway();
    TConnectedUser* s = c.loggedIn ? &AddSession(10) : nullptr;
    if (c.fromLan) {
      FromLan(c.frame);
    } else {
      FromLan(Up(kUdp, kDns, 53));  // the device's MAC is known to the gateway
      ports_->internet.sent.clear();
      FromInternet(c.frame);
    }
    const auto& out = c.fromLan ? ports_->internet.sent : ports_->lan.sent;
    EXPECT_EQ(out.size(), c.forwarded ? 1u : 0u);
    if (s) {
      EXPECT_EQ(s->TrafficoGeneratoByte, c.counted ? static_cast<int64_t>(c.frame.size()) : 0);
    }
  }
}

// What a logged-in customer's session counts is what the gateway sent for it: frames the
// band drops (waiting too long), whose TTL ends here or that the translation refuses cost
// nothing, in either direction.
TEST_F(BridgeEngineTest, TheSessionCountsWhatWasSentAndNothingElse) {
  const auto sentBytes = [](const RecordingSender& sender) {
    int64_t total = 0;
    for (const auto& f : sender.sent) total += static_cast<int64_t>(f.size());
    return total;
  };
  for (TBandController::TDirection direction :
       {TBandController::kUpload, TBandController::kDownload}) {
    SCOPED_TRACE(direction == TBandController::kUpload ? "upload" : "download");
    TearDown();
    SetUp();
    StartGateway();
    TConnectedUser& s = AddSession(10);
    FromLan(Up(kUdp, kRemote, 5000));  // the exchange the answers belong to
    const int64_t first = s.TrafficoGeneratoByte;
    ports_->internet.sent.clear();
    const bool up = direction == TBandController::kUpload;
    // 10 KB/s, and 300 frames of 1 KB offered within 300 ms.
    Traffic(s).LoadBand(up ? TBandSettings{10, 0, true, false} : TBandSettings{0, 10, false, true});
    FrameSpec spec;
    spec.protocol = kUdp;
    spec.source = up ? kLanDevice : kRemote;
    spec.sourcePort = up ? 40000 : 5000;
    spec.destination = up ? kRemote : kWanAddress;
    spec.destinationPort = up ? 5000 : 40000;
    spec.payload = std::string(1000, 'b');
    const std::vector<uint8_t> frame = BuildFrame(spec);
    int64_t offered = 0;
    for (int i = 0; i < 300; ++i) {
      offered += static_cast<int64_t>(frame.size());
      up ? FromLan(frame) : FromInternet(frame);
      if (i % 10 == 9) {
        clock_.Advance(10);
        engine_->ProcessBandControlleBuffer();
      }
    }
    for (int i = 0; i < 3000 && Traffic(s).Band().QueuedFrames(direction) > 0; ++i) {
      clock_.Advance(10);
      engine_->ProcessBandControlleBuffer();
    }
    const int64_t sent = sentBytes(up ? ports_->internet : ports_->lan);
    EXPECT_GT(Traffic(s).Band().DroppedFrames(direction), 0u);
    EXPECT_LT(sent, offered);
    EXPECT_EQ(s.TrafficoGeneratoByte - first, sent);
  }

  TearDown();
  SetUp();
  settings_.NewFlowsPerSecond = 1;
  StartGateway();
  TConnectedUser& s = AddSession(10);
  FromLan(WithTtl(Up(kUdp, kRemote, 5000), 1));  // ends here
  FromLan(Up(kUdp, kRemote, 5000));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  const int64_t one = s.TrafficoGeneratoByte;
  EXPECT_EQ(one, static_cast<int64_t>(ports_->internet.sent[0].size()));
  FromLan(Up(kUdp, kRemote, 5001));  // a second new exchange within the second: refused
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  FromInternet(WithTtl(Down(kUdp, kRemote, 5000, kWanAddress, 40000), 1));
  ASSERT_EQ(ports_->internet.sent.size(), 2u);
  EXPECT_EQ(ports_->internet.sent[1][34], 11) << "time exceeded, the only frame sent";
  EXPECT_TRUE(ports_->lan.sent.size() == 1u && ports_->lan.sent[0][34] == 11);
  EXPECT_EQ(s.TrafficoGeneratoByte, one);
}

// Capture is promiscuous: frames between two other hosts of the LAN (a hub, a switch
// flooding) or sent to another MAC on the internet side reach the handlers. They are none
// of the gateway's: neither forwarded nor counted.
TEST_F(BridgeEngineTest, FramesNotSentToTheGatewaysMacAreNeitherForwardedNorCounted) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  FromLan(Up(kUdp, kDns, 53));  // the device's MAC is known to the gateway
  ports_->internet.sent.clear();
  const int64_t before = s.TrafficoGeneratoByte;
  FromLan(Up(kTcp, Ip(192, 168, 50, 11), 445), kDeviceMac, kOtherMac);  // to its neighbour
  FromLan(Up(kTcp, kRemote, 443), kDeviceMac, kOtherMac);
  FromInternet(Down(kTcp, kRemote, 443, kLanDevice, 40000), kOtherMac);
  EXPECT_TRUE(ports_->internet.sent.empty());
  EXPECT_TRUE(ports_->lan.sent.empty());
  EXPECT_EQ(s.TrafficoGeneratoByte, before);
  // The same frames sent to the gateway pass.
  FromLan(Up(kTcp, kRemote, 443));
  FromInternet(Down(kTcp, kRemote, 443, kWanAddress, 40000));
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(ports_->lan.sent.size(), 1u);
}

TEST_F(BridgeEngineTest, AnotherMacOnACustomersAddressDoesNotRideOnTheSession) {
  StartGateway();
  TConnectedUser& s = AddSession(10);
  FromLan(Up(kTcp, kRemote, 443), kOtherMac);
  EXPECT_TRUE(ports_->internet.sent.empty());
  EXPECT_EQ(s.TrafficoGeneratoByte, 0);
  // Answers still go to the session's own device.
  FromLan(Up(kTcp, kRemote, 443), kDeviceMac);
  FromLan(Up(kTcp, kRemote, 443), kOtherMac);
  FromInternet(Down(kTcp, kRemote, 443, kWanAddress, 40000));
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  EXPECT_EQ(MacAt(ports_->lan.sent[0], 0), kDeviceMac);
  EXPECT_EQ(engine_->HostMac(10), kDeviceMac);
}

TEST_F(BridgeEngineTest, ASessionWithoutMacBelongsToTheDeviceThatSpokeToThePortal) {
  StartGateway();
  FromLan(Up(kTcp, kLanAddress, 80), kOtherMac);   // an earlier device on that address
  FromLan(Up(kTcp, kLanAddress, 80), kDeviceMac);  // the one that logs in
  EXPECT_TRUE(ports_->internet.sent.empty());
  TConnectedUser& s = AddSession(10, "");
  FromLan(Up(kTcp, kRemote, 443), kOtherMac);
  EXPECT_TRUE(ports_->internet.sent.empty());
  FromLan(Up(kTcp, kRemote, 443), kDeviceMac);
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(s.MACAddress, "0C-00-00-00-00-10");
}

TEST_F(BridgeEngineTest, RouterModeTrustsTheRoutersMacForEveryHost) {
  settings_.AccessPointMode = false;
  settings_.IPRouterLANStr = "192.168.50.1";
  StartGateway();
  AddSession(10);
  FromLan(Up(kTcp, kRemote, 443), kRouterMac);
  FromInternet(Down(kTcp, kRemote, 443, kWanAddress, 40000));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  ASSERT_EQ(ports_->lan.sent.size(), 1u);
  EXPECT_EQ(MacAt(ports_->lan.sent[0], 0), kRouterMac);
}

TEST_F(BridgeEngineTest, AFailedArpHoldsFramesBackIsRetriedAndLoggedOnce) {
  neighbours_.erase(kWanGateway);
  StartGateway();
  EXPECT_EQ(engine_->InternetGatewayMac(), TMacAddress{});
  TConnectedUser& s = AddSession(10);
  FromLan(Up(kTcp, kRemote, 443));
  EXPECT_TRUE(ports_->internet.sent.empty());
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(TBridgeEngine::kArpRetryMs);
    engine_->ProcessBandControlleBuffer();
  }
  EXPECT_EQ(arpCalls_[kWanGateway], 4);
  const std::string log = folder_.Log();
  size_t lines = 0;
  for (size_t at = log.find("no answer from 203.0.113.1"); at != std::string::npos;
       at = log.find("no answer from 203.0.113.1", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);

  neighbours_[kWanGateway] = kGatewayMac;
  clock_.Advance(TBridgeEngine::kArpRetryMs);
  engine_->ProcessBandControlleBuffer();
  FromLan(Up(kTcp, kRemote, 443));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(MacAt(ports_->internet.sent[0], 0), kGatewayMac);
  EXPECT_GT(s.TrafficoGeneratoByte, 0);
}

// --- the session follows its device -----------------------------------------------------------

TEST_F(BridgeEngineTest, ADeviceComingBackWithANewAddressKeepsItsSession) {
  TDbRecord row;
  row.Set("IDWorkstation", 50);
  row.Set("ComputerName", "192.168.50.10");
  row.Set("IP", "192.168.50.10");
  dmDBCommon->InsertRecord("Workstations", row);
  StartGateway();
  TConnectedUser& s = AddSession(10);
  FromLan(Up(kTcp, kRemote, 443, 40000, Ip(192, 168, 50, 20)));
  ASSERT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(s.HostOctet, 20);
  EXPECT_EQ(s.IP, "192.168.50.20");
  EXPECT_EQ(manager_.IndexOfHostOctet(20), 0);
  EXPECT_EQ(manager_.IndexOfHostOctet(10), -1);
  auto moved =
      dmDBCommon->NewQuery("Select IP, ComputerName From Workstations Where IDWorkstation=50");
  moved->Open();
  ASSERT_FALSE(moved->Eof());
  EXPECT_EQ(moved->FieldByName("IP").AsString(), "192.168.50.20");
  EXPECT_EQ(moved->FieldByName("ComputerName").AsString(), "192.168.50.20");

  // Without AllowIPChange another address gets no session.
  settings_.AllowIPChange = false;
  StartGateway();
  FromLan(Up(kTcp, kRemote, 443, 40000, Ip(192, 168, 50, 30)));
  EXPECT_EQ(ports_->internet.sent.size(), 1u);
  EXPECT_EQ(s.HostOctet, 20);
}

TEST_F(BridgeEngineTest, ASessionWithoutMacTakesTheDevicesAndNoticesReachTheConsoles) {
  StartGateway();
  TConnectedUser& s = AddSession(10, "00-00-00-00-00-00");
  FromLan(Up(kTcp, kRemote, 443));
  EXPECT_EQ(s.MACAddress, "0C-00-00-00-00-10");
  EXPECT_EQ(manager_.IndexOfMAC(kDeviceMac), 0);

  // A console with an operator logged in hears that the network view changed.
  ServerConfig.Set(std::make_unique<TServerConfig>());
  EventLoop loop;
  SocketsManager.Set(std::make_unique<TSocketsManager>(loop, 0, "127.0.0.1"));
  SocketsManager->RegisterHandler(253, [](TMessageContext& ctx) {
    ctx.Info()->IDOperator = 1;
    ctx.SendReply("IDOperator=1");
  });
  SocketsManager->Open();
  ASSERT_TRUE(SocketsManager->Active());
  std::thread engineThread([&] { loop.Run(); });
  test::FrameClient console = test::FrameClient::Connect(SocketsManager->Port());
  console.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=1");
  EXPECT_EQ(console.Request("TipoMessaggio=253\r\nLogin=op\r\nPassword=pw"), "IDOperator=1");
  engine_->NetworkInfoChanged();
  const std::optional<std::string> notice = console.Receive();
  loop.Stop();
  engineThread.join();
  SocketsManager.Reset();
  ServerConfig.Reset();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->rfind("TipoMessaggio=200\r\nSections=69\r\n", 0), 0u) << *notice;
}

}  // namespace
}  // namespace qw
