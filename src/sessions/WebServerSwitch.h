#pragma once

namespace qw {

// The embedded web server as the engines below the portal see it: the gateway and the
// connection manager start it when they switch the hotspot, the payments or the RADIUS
// servers on. Process entry hands them the portal's; engine thread.
class TWebServerSwitch {
 public:
  virtual ~TWebServerSwitch() = default;
  virtual bool Running() = 0;
  // Starts it unless it runs. One that cannot start is logged, and tried again next time.
  virtual void StartIfNeeded() = 0;
};

}  // namespace qw
