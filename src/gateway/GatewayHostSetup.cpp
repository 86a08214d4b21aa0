#include "gateway/GatewayHostSetup.h"

#include <filesystem>
#include <stdexcept>

#include "CommonQuaywise/ErrorLog.h"
#include "gateway/PacketHelpers.h"

namespace qw {
namespace {

std::string ServiceRules(const TGatewayHostPlan& plan, const std::string& indent) {
  std::string rules;
  if (!plan.TcpPorts.empty())
    rules += indent + "tcp dport " + NftPortSet(plan.TcpPorts) + " accept\n";
  if (!plan.UdpPorts.empty())
    rules += indent + "udp dport " + NftPortSet(plan.UdpPorts) + " accept\n";
  return rules;
}

void LogStep(const std::string& text) {
  try {
    LogServerError(text, kLogError);
  } catch (...) {
  }
}

}  // namespace

std::string TGatewayHostSetup::BuildRuleSet(const TGatewayHostPlan& plan) {
  for (const std::string* name : {&plan.InternetAdapter, &plan.LanAdapter}) {
    if (!IsValidAdapterName(*name))
      throw std::invalid_argument("invalid adapter name '" + *name + "'");
  }
  const std::string in = "    ";
  const std::string lanAddress = IPToStr(plan.LanAddress);
  std::string body;
  // The customers' frames for the internet are the gateway's: the kernel would only track
  // them, find no route (forwarding is off) and drop them. Dropped before tracking, they
  // cost it little; DHCP broadcasts still reach the input chain below.
  body += "  chain lan_early {\n";
  body += in + "type filter hook prerouting priority raw; policy accept;\n";
  body += in + "iifname \"" + plan.LanAdapter + "\" ip daddr != " + lanAddress +
          " meta l4proto != udp drop\n";
  body += in + "iifname \"" + plan.LanAdapter + "\" ip daddr != " + lanAddress +
          " udp dport != 67 drop\n";
  body += "  }\n";
  body += "  chain input {\n";
  body += in + "type filter hook input priority filter; policy accept;\n";
  body += in + "iifname \"" + plan.InternetAdapter + "\" jump from_internet\n";
  body += in + "iifname \"" + plan.LanAdapter + "\" jump from_lan\n";
  body += "  }\n";
  // The server's own exchanges, its services, and ping (ICMPv6 also finds neighbours);
  // the rest belongs to the customers. The "ip" rules see IPv4 alone, the others both.
  body += "  chain from_internet {\n";
  body += in + "ct state established,related accept\n";
  body += in + "meta l4proto { icmp, ipv6-icmp } accept\n";
  body += ServiceRules(plan, in);
  body += in + "drop\n";
  body += "  }\n";
  body += "  chain from_lan {\n";
  body += in + "ct state established,related accept\n";
  body += in + "ip daddr != " + lanAddress + " udp dport 67 accept\n";  // DHCP
  body += in + "ip daddr != " + lanAddress + " drop\n";
  body += in + "meta l4proto { icmp, ipv6-icmp } accept\n";
  body += ServiceRules(plan, in);
  body += in + "drop\n";
  body += "  }\n";
  return body;
}

bool TGatewayHostSetup::ForwardingOff() {
  const auto forwarding = ReadIpForwarding(ipForwardPath_);
  if (!forwarding) {
    LogStep("Gateway not started: cannot read " + ipForwardPath_);
    return false;
  }
  if (*forwarding) {
    LogStep(
        "Gateway not started: IP forwarding is on (net.ipv4.ip_forward=1); the kernel "
        "would forward the customers' traffic beside the gateway. Set it to 0.");
    return false;
  }
  // A kernel without IPv6 has no such switch, and forwards no IPv6.
  std::error_code ec;
  if (!std::filesystem::exists(ip6ForwardPath_, ec)) return true;
  const auto forwarding6 = ReadIpForwarding(ip6ForwardPath_);
  if (!forwarding6) {
    LogStep("Gateway not started: cannot read " + ip6ForwardPath_);
    return false;
  }
  if (*forwarding6) {
    LogStep(
        "Gateway not started: IPv6 forwarding is on (net.ipv6.conf.all.forwarding=1); the "
        "kernel would forward the customers' IPv6 traffic past the portal. Set it to 0.");
    return false;
  }
  return true;
}

bool TGatewayHostSetup::Prepare(const TGatewayHostPlan& plan) {
  Release();
  if (!ForwardingOff()) return false;
  try {
    table_ = std::make_unique<TNftTable>(kTableName, BuildRuleSet(plan));
  } catch (const std::exception& e) {
    LogStep(std::string("Gateway not started: the nftables table cannot be set up: ") + e.what());
    return false;
  }
  for (const std::string* adapter : {&plan.InternetAdapter, &plan.LanAdapter}) {
    try {
      DisableReceiveOffload(*adapter);
    } catch (const std::exception& e) {
      LogStep("Gateway not started: receive offload cannot be switched off on " + *adapter + ": " +
              e.what());
      Release();
      return false;
    }
  }
  return true;
}

}  // namespace qw
