#pragma once

namespace qw {

class TEngineSequence;

// The service shell's share of the engine sequence. Fills the start step DataFolders (the
// data folders below the configuration's folders).
void AttachServiceEngines(TEngineSequence& sequence);

}  // namespace qw
