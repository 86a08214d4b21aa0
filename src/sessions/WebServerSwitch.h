#pragma once

#include "CommonQuaywise/HookSlot.h"

namespace qw {

// The embedded web server as the engines below the portal see it: the gateway and the
// connection manager start it when they switch the hotspot, the payments or the RADIUS
// servers on. The portal's engines put theirs in WebServerSwitch; engine thread.
class TWebServerSwitch {
 public:
  virtual ~TWebServerSwitch() = default;
  virtual bool Running() = 0;
  // Starts it unless it runs. One that cannot start is logged, and tried again next time.
  virtual void StartIfNeeded() = 0;
};
extern THookSlot<TWebServerSwitch> WebServerSwitch;

}  // namespace qw
