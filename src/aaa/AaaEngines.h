#pragma once

namespace qw {

class TEngineSequence;

// What the RADIUS and SIP subsystem adds to the engine start, as the objects of the session
// server's slots: RadiusServersMaker (the connection manager's two RADIUS servers, built
// for each new manager, see MakeRadiusServers), OutsideRadiusLogin (the outside RADIUS
// server's login request) and RadiusDisconnectSender (the Disconnect-Request that the
// session record sends, to the location LocationsManager knows, signed with the
// RadiusSharedSecret setting).
void AttachAaaEngines(TEngineSequence& sequence);

}  // namespace qw
