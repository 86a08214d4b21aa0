#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"
#include "scheduler/ScheduleTasksEngine.h"

namespace qw {

// The scheduler: the server's periodic maintenance on the engine loop. Every 120 s the
// subscription-credit reset (which works once a day), every 30 s the workstations' alive
// check, every 60 s the search for due tasks (its task engine's timer). Created, started
// and stopped on the engine thread; all three timers fire there.
class TScheduler {
 public:
  static constexpr std::chrono::milliseconds kCounterInterval{120000};
  static constexpr std::chrono::milliseconds kCheckAliveInterval{30000};

  struct Hooks {
    // The alive check (CheckWorkstationsAlive when empty).
    std::function<void()> checkWorkstationsAlive;
    // The daily credit reset (ResetSubscriptionCredits when empty).
    std::function<void()> resetCredits;
    TScheduleTasksEngine::Options tasks;
  };

  // The timers are created disabled.
  TScheduler(EventLoop& loop, Hooks hooks);
  ~TScheduler();
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  // Enables (Start) or disables (Stop) the credit timer, the task engine's timer and the
  // alive-check timer, in this order.
  void Start();
  void Stop();

  TScheduleTasksEngine& TasksEngine() { return *tasksEngine_; }
  bool CounterTimerEnabled() const { return timerCounter_->Enabled(); }
  bool CheckAliveTimerEnabled() const { return timerCheckAlive_->Enabled(); }

  // The timers' handlers. The credit timer is off while the reset runs and on again after
  // it, also when it failed (the failure then goes on to the loop, which logs it).
  void TimerCounterTimer();
  void TimerCheckAliveTimer();
  // The workstations manager's alive check; nothing while there is none.
  static void CheckWorkstationsAlive();

 private:
  Hooks hooks_;
  std::unique_ptr<EventLoop::Timer> timerCounter_;
  std::unique_ptr<EventLoop::Timer> timerCheckAlive_;
  std::unique_ptr<TScheduleTasksEngine> tasksEngine_;
};

// The program's scheduler; created by the engine start, freed by the engine stop.
extern ProgramInstance<TScheduler> Scheduler;

}  // namespace qw
