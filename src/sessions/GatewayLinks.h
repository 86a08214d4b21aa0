#pragma once

#include <cstdint>
#include <string>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

class TConnectedUser;

// What the sessions ask of the customers' gateway while its engine lives: the gateway's
// engines put theirs in at start and take it out before the engine goes. Each call takes
// ServerLock.
class TGatewayLink {
 public:
  virtual ~TGatewayLink() = default;
  virtual bool Active() = 0;
  // The gateway's own address on the customers' LAN; empty without an engine.
  virtual std::string LanAddress() = 0;
  // The language the gateway's redirections show.
  virtual int32_t PortalLanguage() = 0;
  // The hotspot's list of sessions changed: the gateway tells the consoles.
  virtual void NetworkInfoChanged() = 0;
};
extern THookSlot<TGatewayLink> GatewayLink;

// The portal's share, put in when its web engine is made: the language of the page being
// built, and the customers' LAN as the settings describe it while no gateway engine runs.
// Caller holds ServerLock.
class TPortalLink {
 public:
  virtual ~TPortalLink() = default;
  virtual int32_t PageLanguage() = 0;
  virtual bool LanRunning() = 0;
  virtual std::string LanAddress() = 0;
};
extern THookSlot<TPortalLink> PortalLink;

// The SIP engine's: hangs up a session's running call before the session closes. Caller
// holds ServerLock.
class TCallHangUp {
 public:
  virtual ~TCallHangUp() = default;
  virtual void HangUpCall(TConnectedUser& session) = 0;
};
extern THookSlot<TCallHangUp> CallHangUp;

// What the sessions read of those links, each with its default when a link is missing.
// Caller holds ServerLock.
//
// The customers' LAN runs: the gateway engine is active, or the portal's settings say so.
bool CustomersLanActive();
// The LAN address: the active gateway's; else the portal's settings'; else the idle
// gateway's; else empty.
std::string CustomersLanAddress();
// The language of the portal's page being built; without a portal, the gateway's
// redirections' one; else fallback.
int32_t CustomersPortalLanguage(int32_t fallback);
// Tells the gateway (when there is one) that the hotspot's sessions changed.
void CustomersNetworkChanged();
// Hangs up the session's running call (when a SIP engine is there).
void HangUpSessionCall(TConnectedUser& session);

}  // namespace qw
