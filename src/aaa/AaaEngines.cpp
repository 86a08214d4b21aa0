#include "aaa/AaaEngines.h"

#include "CommonQuaywise/ServerConfig.h"
#include "aaa/RadiusDisconnect.h"
#include "sessions/LocationsManager.h"
#include "sessions/RadiusDisconnectSender.h"

namespace qw {

void AttachAaaEngines(TEngineSequence&) {
  SetRadiusDisconnectSender([](const TDisconnectRequest& request) {
    return SendRadiusDisconnect(request, *LocationsManager, ServerConfig->RadiusSharedSecret);
  });
}

}  // namespace qw
