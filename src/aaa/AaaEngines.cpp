#include "aaa/AaaEngines.h"

#include <memory>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "aaa/RadiusDecisionServer.h"
#include "aaa/RadiusDisconnect.h"
#include "aaa/RadiusOutsideLogin.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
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

// A new server configuration: the RADIUS servers built again on the ports it names, then
// switched as it says.
class TRadiusPorts : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override {
    TConnectionManager* manager = ConnectionManager.TryGet();
    if (!manager) return;
    try {
      manager->SetActive(false);
      if (const std::shared_ptr<TRadiusServersMaker> maker = RadiusServersMaker.Get()) {
        TRadiusServerPair servers = maker->MakeRadiusServers(*manager);
        manager->SetServers(std::move(servers.auth), std::move(servers.acct), nullptr);
      }
      manager->SetActive(ServerConfig->RadiusServerEnabled);
    } catch (const std::exception& e) {
      LogQuietly(std::string("RADIUS servers restart : ") + e.what());
    }
  }
};

}  // namespace

void AttachAaaEngines(TEngineSequence&) {
  RadiusConfigurationApplier.Set(std::make_shared<TRadiusPorts>());
  RadiusServersMaker.Set(std::make_shared<TProgramRadiusServers>());
  OutsideRadiusLogin.Set(std::make_shared<TRadiusOutsideLogin>());
  RadiusDisconnectSender.Set(std::make_shared<TLocationDisconnectSender>());
}

}  // namespace qw
