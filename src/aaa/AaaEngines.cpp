#include "aaa/AaaEngines.h"

#include "CommonQuaywise/ServerConfig.h"
#include "aaa/RadiusDecisionServer.h"
#include "aaa/RadiusDisconnect.h"
#include "aaa/RadiusOutsideLogin.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
#include "sessions/RadiusDisconnectSender.h"

namespace qw {

void AttachAaaEngines(TEngineSequence&) {
  SetRadiusServersFactory(MakeRadiusServers);
  SetRadiusLoginSender([](const std::string& host, uint16_t port, const std::string& secret,
                          const std::string& login, const std::string& password) {
    return SendRadiusLoginRequestTo(host, port, secret, login, password);
  });
  SetRadiusDisconnectSender([](const TDisconnectRequest& request) {
    return SendRadiusDisconnect(request, *LocationsManager, ServerConfig->RadiusSharedSecret);
  });
}

}  // namespace qw
