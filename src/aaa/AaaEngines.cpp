#include "aaa/AaaEngines.h"

#include <memory>

#include "CommonQuaywise/ServerConfig.h"
#include "aaa/RadiusDecisionServer.h"
#include "aaa/RadiusDisconnect.h"
#include "aaa/RadiusOutsideLogin.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
#include "sessions/RadiusDecisions.h"
#include "sessions/RadiusDisconnectSender.h"

namespace qw {

namespace {

class TProgramRadiusServers : public TRadiusServersMaker {
 public:
  TRadiusServerPair MakeRadiusServers(TConnectionManager& manager) override {
    return qw::MakeRadiusServers(manager);
  }
};

// The location is the one LocationsManager knows by the NAS identifier; the request is
// signed with the RadiusSharedSecret setting.
class TLocationDisconnectSender : public TRadiusDisconnectSender {
 public:
  bool SendDisconnect(const TDisconnectRequest& request) override {
    return SendRadiusDisconnect(request, *LocationsManager, ServerConfig->RadiusSharedSecret);
  }
};

}  // namespace

void AttachAaaEngines(TEngineSequence&) {
  RadiusServersMaker.Set(std::make_shared<TProgramRadiusServers>());
  OutsideRadiusLogin.Set(std::make_shared<TRadiusOutsideLogin>());
  RadiusDisconnectSender.Set(std::make_shared<TLocationDisconnectSender>());
}

}  // namespace qw
