#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qw {

class TEngineSequence;

// The gateway's share of the engine sequence: the start steps BridgeEngine (MyNetwork, the
// engine with the program's adapters and machine, and what it fills below: the sessions'
// traffic objects through SessionTrafficMaker, the sessions' GatewayLink) and
// BridgeEngineStart (the gateway on the adapters whose MACs are Nic1 and Nic2), the stop
// steps BridgeEngineTimer and BridgeEngine, and the release with the process. The engine
// starts the web server through WebServerSwitch as the portal's engines filled it.
void AttachGatewayEngines(TEngineSequence& sequence);

// The capture index of the adapter with that MAC text (any usual spelling); -1 when none.
int32_t CaptureIndexOfMac(const std::vector<std::string>& adapterNames, const std::string& mac);

}  // namespace qw
