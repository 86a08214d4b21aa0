#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qw {

class TEngineSequence;
class TWebServerSwitch;

// The gateway's share of the engine sequence: the start steps BridgeEngine (MyNetwork, the
// engine with the program's adapters and machine, and what it fills below: the sessions'
// traffic objects through SessionTrafficMaker, the connection manager's gateway hooks) and
// BridgeEngineStart (the gateway on the adapters whose MACs are Nic1 and Nic2), the stop
// steps BridgeEngineTimer and BridgeEngine, and the release with the process. web: the web
// server that the gateway and the connection manager start when they need it (the portal's,
// handed over by process entry).
void AttachGatewayEngines(TEngineSequence& sequence, std::shared_ptr<TWebServerSwitch> web);

// The capture index of the adapter with that MAC text (any usual spelling); -1 when none.
int32_t CaptureIndexOfMac(const std::vector<std::string>& adapterNames, const std::string& mac);

}  // namespace qw
