#pragma once

#include <cstdint>

namespace qw {

class TEngineSequence;

// Attaches the start and stop steps of the command server (its creation with the handlers
// of this folder, its opening on port: 9393, tests pass 0 for a free one, the check that
// it listens, its release), of the operators manager, the locations manager and the till.
void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port = 9393);

}  // namespace qw
