#pragma once

#include <cstdint>

namespace qw {

class TEngineSequence;

// Attaches the start and stop steps of the command server (its creation with the handlers
// of this folder, its opening on port: 9393, moved by the test port offset (ListeningPort),
// tests pass 0 for a free one, the check that it listens, its release) and of the
// operators manager.
void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port = 9393);

}  // namespace qw
