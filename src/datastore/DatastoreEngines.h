#pragma once

namespace qw {

class TEngineSequence;

// The data store's share of the engine sequence (the database module itself is made at
// process entry). Fills the start step Database: DatabaseStartStep (open, upgrade, seed and
// connect), then StartupCleanup (the state a previous run left in the database) at once.
void AttachDatastoreEngines(TEngineSequence& sequence);

}  // namespace qw
