#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/EventLoop.h"
#include "scheduler/ScheduledTask.h"

namespace qw {

// Modes of the task search.
enum TTaskSearchMode : int {
  kSearchAtStart = 0,     // the tasks bound to the server start (ScheduleType 4)
  kSearchAtShutdown = 1,  // the tasks bound to the system shutdown (ScheduleType 5)
  kSearchDue = 2,         // the timed tasks (ScheduleType 0 to 3) that are due
};

// The search for due scheduled tasks: every 60 s on its own timer of the engine loop, at
// the start and at the system shutdown, and one task at once for a console.
//
// Threads: the timer, the start search and the console's run-now run on the engine
// thread; the shutdown search runs on the service's control thread while the engine loop
// still runs. Two searches never overlap: a timed search that finds another one running
// (the shutdown search) skips its pass. Only the engine thread changes the timer. Each
// task runs inside ServerLock (TScheduledTask::Exec).
class TScheduleTasksEngine {
 public:
  static constexpr std::chrono::milliseconds kSearchInterval{60000};

  using TTaskFactory = std::function<std::unique_ptr<TScheduledTask>(int32_t taskType)>;
  struct Options {
    // The executable task of a TaskType (CreateTaskByType when empty).
    TTaskFactory createTask;
    // Message 200 to the consoles (NotifyManagers of the command server when empty).
    std::function<void(int32_t sections)> notifyManagers;
  };

  // The timer is created disabled.
  explicit TScheduleTasksEngine(EventLoop& loop, Options options = {});
  ~TScheduleTasksEngine();
  TScheduleTasksEngine(const TScheduleTasksEngine&) = delete;
  TScheduleTasksEngine& operator=(const TScheduleTasksEngine&) = delete;

  // The 60 s timer (engine thread).
  void SetTimerEnabled(bool enabled);
  bool TimerEnabled() const;

  // Runs the tasks of a mode, in the order the database returns the rows; a due row whose
  // next run was never computed is planned instead of run. Rows whose TaskType gives no
  // task are skipped. The consoles get one refresh when any row was handled. Nothing at
  // all while the database is not connected. A failure of the search itself is logged
  // "SearchForTasks : " + mode + " query : " + SQL and raised; a failure of one task is
  // logged by its Exec and the search goes on.
  void SearchForTasks(int mode);
  // Runs one task at once, enabled or not, whatever its schedule; nothing for an unknown
  // id or TaskType. Failures of the query go to the caller.
  void RunTaskNow(int32_t id);

  // Creates the missing backup folders (root, Complete, Partial, Images, then the kind's
  // folders). A folder that cannot be made is logged as Translate(217) and raised.
  static void EnsureBackupFolders();

 private:
  void HandleRows(int mode, const std::string& sql);
  void Notify(int32_t sections);

  EventLoop& loop_;
  Options options_;
  std::unique_ptr<EventLoop::Timer> timer_;
  std::mutex searchMutex_;
};

}  // namespace qw
