#include "service/ServiceEngines.h"

#include "CommonQuaywise/ServerFolders.h"
#include "service/EngineSequence.h"

namespace qw {

void AttachServiceEngines(TEngineSequence& sequence) {
  sequence.AttachStart(StartStepId::DataFolders, [] {
    CreateServerDataFolders();
    return true;
  });
}

}  // namespace qw
