#pragma once

namespace qw {

class TEngineSequence;

// What the RADIUS and SIP subsystem adds to the engine start, as the objects of the session
// server's slots: RadiusServersMaker (the connection manager's two RADIUS servers, built
// for each new manager, see MakeRadiusServers), OutsideRadiusLogin (the outside RADIUS
// server's login request) and RadiusDisconnectSender (the Disconnect-Request that the
// session record sends, to the location LocationsManager knows, signed with the
// RadiusSharedSecret setting).
// With UsaVoip on, the SIP engine on UDP 5060 (moved by the test port offset) at the step
// SipEngine, on the main loop; it fills the connection manager's hang-up of a running call.
void AttachAaaEngines(TEngineSequence& sequence);

// After the settings were applied again: the SIP engine's socket follows UsaVoip. Caller
// does not hold ServerLock (the socket's handler takes it, and closing waits for it).
void ApplySipConfiguration();

}  // namespace qw
