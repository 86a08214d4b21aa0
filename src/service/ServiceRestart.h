#pragma once

#include "CommonQuaywise/HookSlot.h"

namespace qw {

// The exit status that asks the service manager to start the server again (the unit's
// RestartForceExitStatus): the database was replaced by an import.
inline constexpr int kExitStatusRestart = 75;

// Ends the running service with kExitStatusRestart after its stop sequence. Filled by the
// service while it runs; from any thread, returns at once.
class TServiceRestart {
 public:
  virtual ~TServiceRestart() = default;
  virtual void StopForRestart() = 0;
};

extern constinit THookSlot<TServiceRestart> ServiceRestart;

}  // namespace qw
