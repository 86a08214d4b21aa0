#pragma once

namespace qw {

class TEngineSequence;

// What the RADIUS and SIP subsystem adds to the engine start: the connection manager's two
// RADIUS servers (built for each new manager, see MakeRadiusServers), the outside RADIUS
// server's login request, and the Disconnect-Request sender that the session record calls
// (through sessions/RadiusDisconnectSender), which finds the location in LocationsManager
// and signs with the RadiusSharedSecret setting.
void AttachAaaEngines(TEngineSequence& sequence);

}  // namespace qw
