#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/MyNat.h"
#include "gateway/PacketHelpers.h"

namespace qw {

// Sends unauthenticated web traffic of the customers' LAN to the captive portal. The
// gateway's frame handlers call it for what they block: the request side for TCP segments
// of a device to port 80 (not to the LAN address itself), the answer side for the
// segments that come back. Two methods, by RedirectMode:
//
//  1  answer replacement: the request goes to the real web server; its first answer
//     segment with data is replaced, towards the device, by the 302 below (to the portal's
//     port: PortalPort), and the server's side of the connection is reset.
//  0  transparent rewrite: the request is rewritten to come from 192.168.99.<host octet>
//     and go to this server's internet address and the portal's port, and written into a
//     TUN device of ours, so that the local web server answers it (the portal knows the
//     device by the octet); the answers, which the kernel routes back into the TUN device,
//     are rewritten to come from the address and port 80 the device asked for and sent to
//     the device.
//  other  requests go to the real web server as in 1; answers are dropped.
//
// Reset (mode 1), a 54-byte frame towards the web server: from the public address and the
// device's port to the server's port 80, RST only, sequence number = the acknowledgement
// number of the server's answer (the one sequence number the server accepts a reset at),
// window as the answer's, IPv4 type of service 1, identification 0x0800, TTL 255.
//
// One entry per host octet records the device's latest blocked request (its address,
// the destination it asked, its port and MAC); a device loading two pages at once has, in
// mode 0, its answers restored with whichever destination it asked last.
//
// Mode 1 lets only what the redirection needs leave for a device that has not logged in:
// the handshake, bare acknowledgements, FIN and RST, and the head of the connection's
// first request (up to its blank line, at most kMaxRequestHead bytes); the data after the
// head, a head too long and any later request are dropped, so that no body and no other
// protocol on port 80 reaches the outside. A SYN on a connection already followed (sent
// again, or made up) changes nothing of what it may still send. New connections are
// bounded per device by the address translation's rate.
//
// Mode 0 also remembers the device connections it handed to the local web server (host
// octet and source port) until they end or stay idle for kLocalConnectionIdle: when the
// device logs in, the gateway keeps them with the local server (FollowLocalConnection),
// so that the answer to the login itself, sent after the session opened, arrives whole
// instead of being cut by the real web server's reset.
//
// Not thread-safe: caller holds ServerLock (the frame handlers).
class TRedirector {
 public:
  struct TRedirectEntry {
    uint32_t DeviceAddress = 0;     // host order
    uint32_t AskedDestination = 0;  // host order
    uint16_t SourcePort = 0;        // recorded, not read
    TMacAddress DeviceMac{};
  };

  static constexpr uint32_t kMadeUpNetwork = 0xC0A86300u;  // 192.168.99.0/24
  static constexpr const char* kLoginPage = "login.htm?Par=";
  static constexpr const char* kRedirectBody = "<html><body></body></html>\r\n";
  static constexpr size_t kResetFrameSize = 54;
  static constexpr uint16_t kWebPort = 80;
  static constexpr std::chrono::seconds kLocalConnectionIdle{120};
  static constexpr size_t kMaxLocalConnections = 8192;
  static constexpr size_t kMaxRequestHead = 8192;
  static constexpr size_t kMaxOutsideConnections = 65536;
  static constexpr uint16_t kMaxOutsideConnectionsPerDevice = 1024;
  static constexpr std::chrono::seconds kOutsideConnectionIdle{60};

  // Set by the gateway at every start.
  uint8_t RedirectMode = 1;
  TMacAddress InternetGatewayMac{};
  TMacAddress InternetAdapterMac{};
  TMacAddress LanAdapterMac{};
  uint32_t InternetAdapterAddress = 0;  // host order; the public address
  std::string LanAddressText;           // the portal's address in the Location
  uint16_t PortalPort = kWebPort;       // the port the local web server listens on
  TFrameSender* InternetSender = nullptr;
  TFrameSender* LanSender = nullptr;
  TMyNat* Nat = nullptr;  // applied to requests forwarded to the real web server
  // Mode 0: hands a rewritten IPv4 packet (no Ethernet header) to the local stack.
  std::function<void(const uint8_t* packet, size_t length)> LocalInjector;
  // The number after "Par=" (0 to 999); drawn at random unless a test sets it.
  std::function<uint32_t()> PageNumber;

  TRedirector();

  // A blocked TCP segment from the device with this host octet to port 80.
  void RedirectRequest(TFrameView& frame, uint8_t octet);
  // Mode 1: a segment from a web server to the device with this host octet (after the
  // address translation gave it back its LAN destination). Other modes: nothing.
  void RedirectResponse(TFrameView& frame, uint8_t octet);
  // Mode 0: one IPv4 packet read from the TUN device (the local web server's answer).
  void RedirectLocalAnswer(const uint8_t* packet, size_t length);
  // Mode 0: a TCP segment to port 80 of a device that is no longer blocked. When it belongs
  // to a connection handed to the local web server, it goes there too and true is
  // returned; a SYN starts a new connection, which is the gateway's to forward.
  bool FollowLocalConnection(TFrameView& frame, uint8_t octet);
  size_t LocalConnectionCount() const { return localConnections_.size(); }
  size_t OutsideConnectionCount() const { return outsideConnections_.size(); }

  const TRedirectEntry& Entry(uint8_t octet) const { return entries_[octet]; }

  // The 302 towards the portal's login page; a port other than 80 is named in the Location.
  static std::string BuildRedirectText(const std::string& lanAddress, uint32_t number,
                                       uint16_t port = kWebPort);
  // The reset for a web server's answer segment; empty when the answer is no TCP segment.
  std::vector<uint8_t> BuildRedirectReset(const TFrameView& answer) const;
  // The answer segment with its data replaced by text, for the device; empty when the
  // answer is no TCP segment.
  static std::vector<uint8_t> BuildInjectedResponse(const TFrameView& answer,
                                                    const TMacAddress& deviceMac,
                                                    const TMacAddress& sourceMac,
                                                    const std::string& text);

 private:
  // The local web server's port (80 when not known).
  uint16_t LocalPortalPort() const { return PortalPort == 0 ? kWebPort : PortalPort; }
  void SendRedirectReset(const TFrameView& answer);
  void InjectRedirectResponse(const TFrameView& answer, const TRedirectEntry& entry,
                              const std::string& text);

  void RememberLocalConnection(const TFrameView& frame, uint8_t octet);
  // Mode 1: cuts the segment down to what may leave; false when nothing of it may.
  bool PassesBeforeLogin(TFrameView& frame, uint8_t octet);
  static uint64_t OutsideKey(const TFrameView& frame, uint8_t octet);
  void SweepOutsideConnections(std::chrono::steady_clock::time_point now);

  struct TOutsideConnection {
    size_t HeadBytes = 0;
    uint32_t Tail = 0;  // the last bytes of the head so far, for a blank line across segments
    bool HeadDone = false;
    std::chrono::steady_clock::time_point LastSeen{};
  };

  std::array<TRedirectEntry, 256> entries_{};
  // (host octet << 16 | device port) -> when its last segment passed.
  std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> localConnections_;
  std::chrono::steady_clock::time_point lastSweep_{};
  // Mode 1: (host octet, device port, asked address) -> the request head seen so far.
  std::unordered_map<uint64_t, TOutsideConnection> outsideConnections_;
  std::array<uint16_t, 256> outsidePerDevice_{};
  std::chrono::steady_clock::time_point lastOutsideSweep_{};
};

}  // namespace qw
