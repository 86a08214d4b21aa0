#pragma once

#include <cstdint>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

class TSocketsManager;

// The scheduler's side of a console's "run a scheduled task now". Filled by the
// scheduler's Attach<Folder>Engines; without it the request fails.
class TScheduledTaskRunner {
 public:
  virtual ~TScheduledTaskRunner() = default;
  // Runs the task at once. Caller holds ServerLock (the engine thread). May raise.
  virtual void RunTaskNow(int32_t idScheduledTask) = 0;
};

extern constinit THookSlot<TScheduledTaskRunner> ScheduledTaskRunner;

// Message 238: "Ok", then the task "IDScheduledTask" (0 when missing) runs through the
// slot's runner; a failure of the run is logged. Without a runner the console gets the
// error reply of its label.
void RegisterScheduledTaskCommand(TSocketsManager& server);

}  // namespace qw
