#include "datastore/DatastoreEngines.h"

#include <exception>
#include <string>

#include "CommonQuaywise/ErrorLog.h"
#include "datastore/DatabaseStart.h"
#include "datastore/StartupCleanup.h"
#include "service/EngineSequence.h"

namespace qw {

void AttachDatastoreEngines(TEngineSequence& sequence) {
  // The previous run's sessions are cleared as soon as the database opens: the web server,
  // which starts before the command server listens, may open a portal session from then
  // on, and a later cleanup would close that new session's row and workstation.
  sequence.AttachStart(StartStepId::Database, [] {
    if (!DatabaseStartStep()) return false;
    // A failed cleaning leaves the previous run's rows as they were; the server still
    // serves, and the next start cleans them.
    try {
      StartupCleanup();
    } catch (const std::exception& e) {
      LogQuietly(std::string("StartupCleanup error : ") + e.what());
    }
    return true;
  });
}

}  // namespace qw
