#include "scheduler/SchedulerEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "datastore/SeedData.h"
#include "scheduler/Scheduler.h"
#include "scheduler/SubscriptionCreditReset.h"
#include "service/EngineSequence.h"
#include "sessions/ScheduledTaskCommand.h"

namespace qw {

namespace {

// The seed's planning of its default tasks, through the task model.
class TSchedulerTaskPlanner : public TTaskPlanner {
 public:
  void RecalcAllTasks() override { qw::RecalcAllTasks(); }
};

// The console's "run a scheduled task now".
class TConsoleTaskRunner : public TScheduledTaskRunner {
 public:
  void RunTaskNow(int32_t idScheduledTask) override { RunScheduledTaskNow(idScheduledTask); }
};

}  // namespace

std::function<void()> AttachSchedulerEngines(TEngineSequence& sequence) {
  // The seed of a new database plans its default tasks through the task model.
  TaskPlanner.Set(std::make_shared<TSchedulerTaskPlanner>());
  sequence.AttachStart(StartStepId::CreditReset, [] {
    ResetSubscriptionCredits();
    return true;
  });
  sequence.AttachStart(StartStepId::Scheduler, [] {
    Scheduler.Set(std::make_unique<TScheduler>(EngineLoop(), TScheduler::Hooks{}));
    Scheduler->Start();
    Scheduler->TasksEngine().SearchForTasks(kSearchAtStart);
    ScheduledTaskRunner.Set(std::make_shared<TConsoleTaskRunner>());
    return true;
  });
  sequence.AttachStop(StopStepId::Scheduler, [] {
    ScheduledTaskRunner.Clear();
    if (!Scheduler.Exists()) return;
    Scheduler->Stop();
    Scheduler.Reset();
  });
  return RunShutdownTasks;
}

void RunShutdownTasks() {
  if (TScheduler* scheduler = Scheduler.TryGet())
    scheduler->TasksEngine().SearchForTasks(kSearchAtShutdown);
}

void RunScheduledTaskNow(int32_t idScheduledTask) {
  Scheduler->TasksEngine().RunTaskNow(idScheduledTask);
}

}  // namespace qw
