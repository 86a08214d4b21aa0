#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qw {

class TEngineSequence;
class TDHCPServer;
struct TDhcpPlan;

// What the gateway needs of the web server, which lives in a peer folder: whether it runs
// and a start when it does not (process entry fills both).
struct TGatewayWebHooks {
  std::function<bool()> running;
  std::function<void()> start;
};

// The gateway's share of the engine sequence: the start steps BridgeEngine (the engine, the
// sessions' traffic objects, the connection manager's gateway hooks) and BridgeEngineStart
// (the gateway on the adapters whose MACs are Nic1 and Nic2), the stop steps
// BridgeEngineTimer and BridgeEngine, and the release with the process.
void AttachGatewayEngines(TEngineSequence& sequence, TGatewayWebHooks web);

// The engine's DHCP control over dnsmasq: a plan starts it with the plan's values (each
// checked before it is written; a refused one fails the start), nullptr stops ours.
std::function<void(const TDhcpPlan* plan)> DhcpControlOf(std::shared_ptr<TDHCPServer> dhcp);

// The capture index of the adapter with that MAC text (any usual spelling); -1 when none.
int32_t CaptureIndexOfMac(const std::vector<std::string>& adapterNames, const std::string& mac);

}  // namespace qw
