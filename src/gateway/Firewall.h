#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/ConnectionHeadReader.h"
#include "gateway/Logger.h"
#include "gateway/PacketHelpers.h"

namespace qw {

// The rules of a customer's group as the login reads them from the group's row.
struct TFirewallGroupRules {
  int32_t UrlFilterType = 0;  // 0 none, 2 allow list, any other positive value deny list
  std::string UrlFilter;      // one URL prefix per line
  int32_t IPFilterType = 0;   // same meanings, for the address list
  std::string IPFilter;       // one dotted address per line
  bool UsePortFilter = false;
};

// One row of the group's enabled ports.
struct TEnabledPort {
  bool TCP = false;
  bool UDP = false;
  uint16_t PortNumber = 0;
};

// The filter one customer session applies to every frame its device sends towards the
// internet: allowed destination ports, an allow or deny list of addresses and an allow or
// deny list of URLs. Addresses and ports are in host order.
//
// A URL entry ("host" or "host/path") covers its host and the host's subdomains, matched
// at a label boundary, and the paths that begin with its path. The URL is read from every
// HTTP request head to port 80, whatever its method, and on TCP 443 from the TLS
// ClientHello's server name (the host only), each read across segments. A name lookup
// (UDP to port 53) always passes, whichever server it asks.
//
// Not thread-safe: caller holds ServerLock (login, LAN-side frame handler).
class TFirewall {
 public:
  static constexpr int32_t kAllowList = 2;
  // In recharge mode the allow list learns HTTPS destinations up to this many addresses.
  static constexpr size_t kRechargeListLimit = 7;
  static constexpr int32_t kBlockedNotification = 8;

  // What the firewall needs from the rest of the server.
  struct Environment {
    // The server's own networks: frames to them always pass.
    std::function<bool(uint32_t address)> IsOwnAddress;
    // A block, told to the management consoles (code, user id, parameter text).
    std::function<void(int32_t code, int32_t userId, const std::string& param)> Notify;
    // A host name's first IPv4 address, dotted; empty when it does not resolve.
    std::function<std::string(const std::string& host)> ResolveHostIP;
  };

  explicit TFirewall(Environment environment);

  // Replaces every rule. In recharge mode the group's rules are ignored: the only rule is
  // an allow list of the addresses of the payment provider's return pages (okUrl, koUrl).
  void Load(const TFirewallGroupRules& group, const std::vector<TEnabledPort>& ports,
            bool rechargeMode, int32_t userId, const std::string& okUrl = {},
            const std::string& koUrl = {});

  // Whether a frame may pass: url is the browser request's URL (empty for other traffic),
  // the ports are 0 when the frame is not of that protocol.
  bool Check(std::string_view url, uint32_t destination, uint16_t tcpPort, uint16_t udpPort,
             bool rechargeMode);

  // The same for a customer's frame, the URL read from the frame and the ones of its
  // connection before it. A blocked web request gets the answer the device is sent (the
  // block page on port 80, a reset on 443 and for the later segments of a connection
  // refused before); so does a blocked connection opening (a reset). Otherwise answer
  // stays empty.
  bool CheckFrame(const TFrameView& frame, const TRequestInfo& info, bool rechargeMode,
                  std::vector<uint8_t>* answer);

  bool IsActive() const { return active_; }
  const std::vector<std::string>& UrlPrefixes() const { return urls_; }
  const std::vector<uint32_t>& Addresses() const { return addresses_; }

 private:
  void LoadRechargeAddress(const std::string& url);
  bool CheckAddress(uint32_t destination, uint16_t tcpPort, bool rechargeMode);
  bool CheckUrl(std::string_view url, bool hostOnly);
  bool CheckWith(std::string_view url, bool hostOnly, uint32_t destination, uint16_t tcpPort,
                 uint16_t udpPort, bool rechargeMode);

  Environment environment_;
  bool active_ = false;
  bool usePortFilter_ = false;
  int32_t urlFilterType_ = 0;
  int32_t ipFilterType_ = 0;
  std::vector<std::string> urls_;
  std::vector<uint32_t> addresses_;
  std::vector<uint16_t> tcpPorts_;
  std::vector<uint16_t> udpPorts_;
  int32_t userId_ = 0;
  TConnectionHeadReader hellos_ = TConnectionHeadReader::TlsHellos();
  TConnectionHeadReader requests_ = TConnectionHeadReader::HttpRequests();
};

}  // namespace qw
