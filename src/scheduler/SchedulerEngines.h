#pragma once

#include <cstdint>
#include <functional>

namespace qw {

class TEngineSequence;

// Attaches the scheduler's steps to the engine sequence: the credit reset of the start
// (not guarded), the scheduler's creation with its start and the start-bound tasks
// (guarded "Scheduler init error : "), and in the stop sequence its timers stopped and
// the scheduler freed; every 30 s the scheduler runs the workstations manager's alive check.
// It fills the data store's TaskPlanner, so that the seed of a new database plans its
// default tasks (RecalcAllTasks).
//
// Returns the action that runs the tasks bound to the system shutdown, for the service
// (TQuaywiseServerService::Options::shutdownTasks).
std::function<void()> AttachSchedulerEngines(TEngineSequence& sequence);

// The shutdown search, when the scheduler exists (any thread but the engine's).
void RunShutdownTasks();

// The console's "run a scheduled task now": runs the task at once (engine thread, under
// ServerLock or not). Raises EInstanceMissing when there is no scheduler, and the
// failures of its query.
void RunScheduledTaskNow(int32_t idScheduledTask);

}  // namespace qw
