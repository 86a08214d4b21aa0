#include "sessions/GatewayLinks.h"

#include <memory>

#include "sessions/WebServerSwitch.h"

namespace qw {

constinit THookSlot<TGatewayLink> GatewayLink;
constinit THookSlot<TPortalLink> PortalLink;
constinit THookSlot<TCallHangUp> CallHangUp;
constinit THookSlot<TWebServerSwitch> WebServerSwitch;

bool CustomersLanActive() {
  if (auto gateway = GatewayLink.Get(); gateway && gateway->Active()) return true;
  auto portal = PortalLink.Get();
  return portal && portal->LanRunning();
}

std::string CustomersLanAddress() {
  auto gateway = GatewayLink.Get();
  if (gateway && gateway->Active()) return gateway->LanAddress();
  if (auto portal = PortalLink.Get()) return portal->LanAddress();
  return gateway ? gateway->LanAddress() : std::string();
}

int32_t CustomersPortalLanguage(int32_t fallback) {
  if (auto portal = PortalLink.Get()) return portal->PageLanguage();
  if (auto gateway = GatewayLink.Get()) return gateway->PortalLanguage();
  return fallback;
}

void CustomersNetworkChanged() {
  if (auto gateway = GatewayLink.Get()) gateway->NetworkInfoChanged();
}

void HangUpSessionCall(TConnectedUser& session) {
  if (auto hangUp = CallHangUp.Get()) hangUp->HangUpCall(session);
}

}  // namespace qw
