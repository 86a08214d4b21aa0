#pragma once

namespace qw {

class TEngineSequence;

// The data store's share of the engine sequence (the database module itself is made at
// process entry). Fills the start steps Database (DatabaseStartStep: open, upgrade, seed
// and connect) and StartupCleanup (the state a previous run left in the database).
void AttachDatastoreEngines(TEngineSequence& sequence);

}  // namespace qw
