#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/KernelNetworkControl.h"

namespace qw {

// What the kernel must be told before the gateway forwards in user space.
struct TGatewayHostPlan {
  std::string InternetAdapter;
  std::string LanAdapter;
  uint32_t LanAddress = 0;  // host order; the server's own address on the LAN adapter
  // The server's own services and the administration ports, reachable on both adapters
  // (ServerListeningPorts).
  std::vector<uint16_t> TcpPorts;
  std::vector<uint16_t> UdpPorts;
};

// Prepares the machine for the gateway, one step after the other:
//  1. IP forwarding must be off, for IPv4 and for IPv6 (it is checked, never changed: the
//     kernel would otherwise forward the customers' traffic beside the gateway, IPv6 past
//     the portal);
//  2. an nftables table of our own (both families) drops, without reject, what the kernel
//     would otherwise answer: on the internet adapter the translated flows (no socket of
//     ours; the kernel would reset them), on the LAN adapter the customers' traffic that is
//     not for the server's own services (what is not for the server's LAN address at all,
//     before the kernel tracks or routes it);
//  3. receive offloads off on both adapters, so that captured frames are wire-sized.
// A step that cannot be done writes one level-0 line saying why, and Prepare returns false:
// the gateway then does not start. The table is removed by Release or the destructor.
class TGatewayHostSetup {
 public:
  static constexpr const char* kTableName = "quaywise_gateway";

  explicit TGatewayHostSetup(std::string ipForwardPath = kIpForwardPath,
                             std::string ip6ForwardPath = kIp6ForwardPath)
      : ipForwardPath_(std::move(ipForwardPath)), ip6ForwardPath_(std::move(ip6ForwardPath)) {}

  bool Prepare(const TGatewayHostPlan& plan);
  void Release() { table_.reset(); }
  bool Prepared() const { return table_ != nullptr; }

  // The chains of the table for the plan; raises std::invalid_argument for an adapter
  // name that cannot stand in a rule set.
  static std::string BuildRuleSet(const TGatewayHostPlan& plan);

 private:
  bool ForwardingOff();

  std::string ipForwardPath_;
  std::string ip6ForwardPath_;
  std::unique_ptr<TNftTable> table_;
};

}  // namespace qw
