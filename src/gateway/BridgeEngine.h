#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ServerPorts.h"
#include "gateway/GatewayMachine.h"
#include "gateway/HostsAllowedResolver.h"
#include "gateway/MyNat.h"
#include "gateway/PacketHelpers.h"
#include "gateway/Snoop.h"
#include "platform/EventLoop.h"
#include "platform/NetworkInfo.h"
#include "platform/PacketCapture.h"
#include "platform/ProgramInstance.h"

namespace qw {

class TBridgeEngine;
class TConnectionManager;
class TConnectedUser;
class TGatewaySessionTraffic;
class TWebServerSwitch;

// The two adapters the gateway forwards between, as the engine sees them: each side hands
// its received frames to the engine's handler of that side and sends frames out.
class TBridgePorts {
 public:
  virtual ~TBridgePorts() = default;
  // (Re)opens each side on its capture index, unless it already captures there; the
  // internet side's frames go to engine.SnoopLan1InternetCapture, the LAN side's to
  // engine.SnoopLan2InternetCapture.
  virtual void Open(int32_t internetIndex, int32_t lanIndex, TBridgeEngine& engine) = 0;
  virtual void Close() = 0;
  virtual bool Active() const = 0;  // both sides capture
  virtual TFrameSender& Internet() = 0;
  virtual TFrameSender& Lan() = 0;
  // The capture adapters' names; a capture index is a position in it.
  virtual std::vector<std::string> AdapterNames() const = 0;
  std::string AdapterName(int32_t index) const;
};

// The real adapters: one TSnoop per side, 1 ms read time-out.
class TSnoopBridgePorts : public TBridgePorts {
 public:
  void Open(int32_t internetIndex, int32_t lanIndex, TBridgeEngine& engine) override;
  void Close() override;
  bool Active() const override { return internet_.Active() && lan_.Active(); }
  TFrameSender& Internet() override { return internet_; }
  TFrameSender& Lan() override { return lan_; }
  std::vector<std::string> AdapterNames() const override { return internet_.AdapterNames(); }

 private:
  static void OpenSide(TSnoop& snoop, int32_t index, TSnoop::TOnCaptureEvent handler);
  TSnoop internet_;
  TSnoop lan_;
};

// The settings the gateway works by, taken from the configuration at every start
// (sections Misc and PayPal). The routes, the DHCP server and the customers' network are
// made from them at the start, so the frames are judged by the same values until the next
// start; whoever changes them (a console's configuration, the task that switches the
// hotspot) starts the gateway again.
struct TBridgeSettings {
  bool HotspotEnabled = false;
  bool UsePayPal = false;
  bool UseInternalNAT = true;
  bool AccessPointMode = true;
  bool UsaDCHPServer = true;
  bool AllowIPChange = true;
  uint8_t RedirectMode = 1;
  int32_t DHCPStartIP = 50;
  std::string DCHPDNSServer1;
  std::string DCHPDNSServer2;
  std::string IPRouterWANStr;
  std::string IPRouterLANStr;
  std::string HostsAllowed;
  uint32_t NewFlowsPerSecond = TMyNat::kDefaultNewFlowsPerSecond;
  uint32_t NatLifetimePercent = 100;
  // The ports the server listens on (none handed out by the address translation), and the
  // web server's among them: the portal's port (0: not known, taken as 80).
  TServerPorts ServerPorts;
  uint16_t WebPort = 80;

  static TBridgeSettings FromConfig();
};

// The redirection of blocked web traffic (TGatewayRedirection); without one, blocked web
// requests are dropped. The frame handlers call it; caller holds ServerLock, but for Started
// (takes ServerLock).
class TBridgeRedirect {
 public:
  virtual ~TBridgeRedirect() = default;
  // At every start that reaches the LAN's set-up, with the engine's addresses read.
  virtual void Started(TBridgeEngine& engine) = 0;
  // A blocked TCP segment to port 80 from the LAN host octet.
  virtual void Request(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) = 0;
  // On the internet side: a blocked frame to a LAN host (mode 1), or a frame from the
  // internet adapter address to a host outside the customers' (mode 0).
  virtual void Response(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) = 0;
  // A web segment of a device that passes: true when the redirection took it (a
  // connection it was handing to the local web server when the device logged in).
  virtual bool Follow(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) = 0;
};

// The gateway between the internet adapter and the customers' LAN adapter: forwards the
// frames of logged-in customers (translated, filtered, counted, rate-limited, logged), of
// white-listed devices and towards the walled garden, and hands the web requests of the
// others to the redirection.
//
// Frames are handled in the capture threads holding ServerLock; the band timer runs on the
// event loop it is given and takes ServerLock too. Other threads reach the engine only
// through ServerLock and LockedBridgeEngine().
class TBridgeEngine {
 public:
  static constexpr std::chrono::milliseconds kBandInterval{10};
  static constexpr uint32_t kArpRetryMs = 1000;
  static constexpr uint16_t kServerPort = 9393;
  static constexpr uint16_t kDnsPort = 53;
  static constexpr uint16_t kHttpPort = 80;
  static constexpr uint32_t kDefaultMtu = 1500;
  static constexpr uint32_t kIpTcpHeaders = 40;

  // ports and machine: the adapters and the machine (tests give fakes). web: the web server
  // that a start wants running; none: not started. loop: where the band timer runs;
  // nullptr: no timer (tests run the pass themselves).
  //
  // The rest of the server is reached directly: the program's ConnectionManager for the
  // sessions, SocketsManager for the consoles, dmDBCommon for the white list, the servers
  // and the workstations' rows; each missing one is done without.
  TBridgeEngine(std::unique_ptr<TBridgePorts> ports, std::unique_ptr<TGatewayMachine> machine,
                std::shared_ptr<TWebServerSwitch> web, EventLoop* loop,
                Clock& clock = CurrentClock());
  ~TBridgeEngine();
  TBridgeEngine(const TBridgeEngine&) = delete;
  TBridgeEngine& operator=(const TBridgeEngine&) = delete;

  // (Re)starts the gateway on two capture indexes. Failures reach the caller, but for
  // the DHCP start (logged).
  void Start(int32_t internetIndex, int32_t lanIndex, const TBridgeSettings& settings);

  // The redirection of blocked web traffic, which outlives the engine (or nullptr).
  void SetRedirect(TBridgeRedirect* redirect);
  // The stop sequence's first step: no more band passes.
  void StopTimer();

  // The frame handlers of the two sides (the captures call them; tests feed them).
  void SnoopLan1InternetCapture(const TCapturedFrame& frame);
  void SnoopLan2InternetCapture(const TCapturedFrame& frame);
  // The 10 ms pass: queued frames of every hotspot session, and the ARP retries.
  void ProcessBandControlleBuffer();
  // The consoles reload the network view.
  void NetworkInfoChanged();

  bool Active() const { return active_; }
  std::string GetLanIP() const { return lanAddressText_; }
  // First three octets equal those of the internet gateway, the LAN network or the LAN
  // adapter address.
  bool IsOwnAddress(uint32_t address) const;
  int32_t PortalLanguage = 0;

  // What the redirection and the tests read.
  const TBridgeSettings& Settings() const { return settings_; }
  TBridgePorts& Ports() { return *ports_; }
  // The ways out through each adapter: what the gateway forwards, cut into fragments where
  // the adapter's MTU asks for it. The sessions' band controllers and the redirection send
  // through them.
  TFrameSender& InternetOut() { return internetOut_; }
  TFrameSender& LanOut() { return lanOut_; }
  TGatewayMachine& Machine() { return *machine_; }
  TMyNat& Nat() { return nat_; }
  uint32_t InternetAddress() const { return internetAddress_; }
  uint32_t InternetGateway() const { return internetGateway_; }
  const TMacAddress& InternetMac() const { return internetMac_; }
  const TMacAddress& LanMac() const { return lanMac_; }
  const TMacAddress& InternetGatewayMac() const { return internetGatewayMac_; }
  const TMacAddress& LanRouterMac() const { return lanRouterMac_; }
  uint32_t LanAddress() const { return lanAddress_; }
  uint32_t LanNetwork() const { return lanNetwork_; }
  uint32_t InternetMtu() const { return internetMtu_; }
  uint32_t LanMtu() const { return lanMtu_; }
  const TMacAddress& HostMac(uint8_t octet) const { return hostMacs_[octet]; }
  const std::vector<TMacAddress>& MacWhiteList() const { return whiteList_; }
  // The walled garden's addresses as resolved so far; caller holds ServerLock.
  const std::vector<uint32_t>& AllowedAddresses() const { return allowed_; }
  // What resolves them (nullptr before the start has reached it).
  const THostsAllowedResolver* HostsAllowed() const { return hostsAllowed_.get(); }
  bool InLan(uint32_t address) const {
    return lanNetwork_ != 0 && (address >> 8) == (lanNetwork_ >> 8);
  }

 private:
  void StartCaptures(int32_t internetIndex, int32_t lanIndex);
  void ReadInternetSide(int32_t internetIndex);
  void ReadLanSide(int32_t lanIndex);
  void SetLanRoute(int32_t lanIndex);
  void ControlDhcp();
  void LoadMacWhiteList();
  void RebuildIPsAllowedList();
  void LoadServiceAddresses();
  void ResolveNeighbour(uint32_t address, TMacAddress& mac, bool& logged, int waitMs);
  void RetryMissingNeighbours();

  void HandleInternetFrame(TFrameView& frame, uint32_t wireLength);
  void HandleLanFrame(TFrameView& frame, uint32_t wireLength, int& sessionIndex);
  void WorkstationMoved(int32_t idWorkstation, const std::string& address);
  TConnectedUser* SessionOfLanFrame(TConnectionManager* manager, const TFrameView& frame,
                                    uint8_t octet, int& index);
  TConnectedUser* FollowIPChange(TConnectionManager& manager, const TMacAddress& mac, uint8_t octet,
                                 int& index);
  void FillSessionMac(TConnectedUser& session);
  void ForwardLogged(TConnectedUser& session, TFrameView& frame, uint32_t wireLength, bool upload);
  bool IsServerAddress(uint32_t address) const;  // one of this machine's own
  bool IsWhite(const TMacAddress& mac) const;
  static bool Contains(const std::vector<uint32_t>& list, uint32_t address);
  // Never towards the internet: broadcast, multicast, link-local, and the network and
  // broadcast addresses of every network the gateway knows.
  bool IsForwardableOutside(const TFrameView& frame) const;
  bool IsKnownNetworkEdge(uint32_t address) const;
  // One hop on: false (with the ICMP error sent back by reply) when the frame may not go
  // on: its TTL ends here, or it is too large for the adapter it leaves by and may not be
  // fragmented (its way out cuts the others). Else TTL one lower and SYNs' MSS within both
  // adapters' MTU.
  bool ForwardHop(TFrameView& frame, uint32_t exitMtu, uint32_t errorSource,
                  const TMacAddress& errorSourceMac, const TMacAddress& errorDestinationMac,
                  TFrameSender& reply);
  // The hop of a frame from the LAN towards the internet, and back.
  bool HopOutwards(TFrameView& frame);
  bool HopInwards(TFrameView& frame);
  static uint32_t AdapterMtu(const std::string& adapter);
  bool IsDnsQuery(const TFrameView& frame) const;
  bool IsDnsAnswer(const TFrameView& frame) const;
  bool IsServerPeerSegment(const TFrameView& frame, uint32_t peer) const;
  static TGatewaySessionTraffic* TrafficOf(TConnectedUser& session);

  std::unique_ptr<TBridgePorts> ports_;
  std::unique_ptr<TGatewayMachine> machine_;
  std::shared_ptr<TWebServerSwitch> web_;
  Clock& clock_;
  std::unique_ptr<EventLoop::Timer> bandTimer_;
  TBridgeRedirect* redirect_ = nullptr;
  TBridgeSettings settings_;
  TMyNat nat_;
  bool active_ = false;
  std::string computerName_;

  uint32_t internetAddress_ = 0;
  uint32_t internetGateway_ = 0;
  TMacAddress internetMac_{};
  TMacAddress internetGatewayMac_{};
  bool internetGatewayMacLogged_ = false;
  uint32_t lanRouter_ = 0;
  TMacAddress lanRouterMac_{};
  bool lanRouterMacLogged_ = false;
  uint32_t lastArpRetry_ = 0;
  uint32_t lanAddress_ = 0;
  std::string lanAddressText_;
  TMacAddress lanMac_{};
  uint32_t lanNetwork_ = 0;
  std::string lanPrefix_;
  uint32_t internetMtu_ = kDefaultMtu;
  uint32_t lanMtu_ = kDefaultMtu;
  uint32_t internetMask_ = 0;
  uint32_t lanMask_ = 0;
  TFragmentingSender internetOut_;
  TFragmentingSender lanOut_;

  std::array<TMacAddress, 256> hostMacs_{};
  std::vector<TMacAddress> whiteList_;
  std::vector<uint32_t> allowed_;
  std::vector<uint32_t> dnsServers_;
  std::vector<uint32_t> serverPeers_;
  // Writes allowed_; declared after it, so that it stops first.
  std::unique_ptr<THostsAllowedResolver> hostsAllowed_;
  std::vector<uint8_t> internetBuffer_;
  std::vector<uint8_t> lanBuffer_;
  std::vector<uint8_t> lanAnswer_;  // the filter's answer to a blocked request
};

// The program's gateway, made by the engine start and freed by its stop.
extern ProgramInstance<TBridgeEngine> BridgeEngine;

// The engine, or nullptr once it is gone. Caller holds ServerLock (checked in debug builds):
// the stop sequence frees it holding the same lock.
TBridgeEngine* LockedBridgeEngine();

}  // namespace qw
