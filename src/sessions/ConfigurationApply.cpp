#include "sessions/ConfigurationApply.h"

#include <exception>
#include <string>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "sessions/Cache.h"
#include "sessions/GestoreServerMultipli.h"
#include "sessions/LocationsManager.h"
#include "sessions/SocketsManager.h"

namespace qw {

constinit THookSlot<TConfigurationApplier> GatewayConfigurationApplier;
constinit THookSlot<TConfigurationApplier> RadiusConfigurationApplier;
constinit THookSlot<TConfigurationApplier> SipConfigurationApplier;

namespace {

// The consoles' sections that a new configuration touches.
constexpr int32_t kSectionsNewConfiguration = 196;

template <class Fn>
void Step(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogQuietly(std::string("Applying the configuration (") + what + ") : " + e.what());
  }
}

}  // namespace

void ApplyServerConfiguration() {
  ServerLockGuard lock(ServerLock());
  Step("client configuration", [] {
    if (TCache* cache = Cache.TryGet()) cache->Rebuild();
  });
  Step("locations", [] {
    if (ServerConfig->RadiusServerEnabled)
      if (TLocationsManager* locations = LocationsManager.TryGet()) locations->Reload();
  });
  Step("sibling servers", [] { ApplySiblingConfiguration(); });
  for (THookSlot<TConfigurationApplier>* slot :
       {&GatewayConfigurationApplier, &RadiusConfigurationApplier, &SipConfigurationApplier}) {
    if (std::shared_ptr<TConfigurationApplier> applier = slot->Get())
      Step("engines", [&] { applier->ApplyConfiguration(); });
  }
  NotifyManagers(kSectionsNewConfiguration);
}

}  // namespace qw
