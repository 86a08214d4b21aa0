#pragma once

#include <cstdint>

namespace qw {

class TEngineSequence;

// The session server's share of the engine sequence. Fills the start steps SocketsManager
// (the command server with the handlers of this folder, on port: 9393, moved by the test port
// offset (ListeningPort), tests pass 0 for a free one), GestoreOperatoriServer, LocationsManager,
// GestorePostazioni, SocketsManagerOpen and Listening; the stop steps SocketsManager and
// GestoreOperatoriServer; and their release with the process (after a failed start). Also
// fills, through the command server, the error log's remote trace sender.
void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port = 9393);

}  // namespace qw
