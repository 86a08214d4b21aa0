#pragma once

#include <string>

#include "CommonQuaywise/ServerLock.h"
#include "scheduler/ScheduledTaskExecutions.h"

namespace qw::test {

// A task's run as the scheduler makes it: inside ServerLock, its result recorded.
inline std::string RunTask(TScheduledTask& task) {
  ServerLockGuard lock(ServerLock());
  task.LastResult = "(unchanged)";
  task.Execute();
  return task.LastResult;
}

}  // namespace qw::test
