#include "datastore/DatastoreEngines.h"

#include "datastore/DatabaseStart.h"
#include "datastore/StartupCleanup.h"
#include "service/EngineSequence.h"

namespace qw {

void AttachDatastoreEngines(TEngineSequence& sequence) {
  sequence.AttachStart(StartStepId::Database, DatabaseStartStep);
  sequence.AttachStart(StartStepId::StartupCleanup, [] {
    StartupCleanup();  // at start no session is open yet
    return true;
  });
}

}  // namespace qw
