#include "scheduler/Scheduler.h"

#include "scheduler/SubscriptionCreditReset.h"
#include "sessions/GestorePostazioni.h"

namespace qw {

ProgramInstance<TScheduler> Scheduler("Scheduler");

TScheduler::TScheduler(EventLoop& loop, Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.resetCredits) hooks_.resetCredits = ResetSubscriptionCredits;
  if (!hooks_.checkWorkstationsAlive) hooks_.checkWorkstationsAlive = CheckWorkstationsAlive;
  timerCounter_ = std::make_unique<EventLoop::Timer>(
      loop, kCounterInterval, [this] { TimerCounterTimer(); }, false);
  timerCheckAlive_ = std::make_unique<EventLoop::Timer>(
      loop, kCheckAliveInterval, [this] { TimerCheckAliveTimer(); }, false);
  tasksEngine_ = std::make_unique<TScheduleTasksEngine>(loop, hooks_.tasks);
}

TScheduler::~TScheduler() {
  timerCounter_.reset();
  timerCheckAlive_.reset();
  tasksEngine_.reset();
}

void TScheduler::Start() {
  timerCounter_->SetEnabled(true);
  tasksEngine_->SetTimerEnabled(true);
  timerCheckAlive_->SetEnabled(true);
}

void TScheduler::Stop() {
  timerCounter_->SetEnabled(false);
  tasksEngine_->SetTimerEnabled(false);
  timerCheckAlive_->SetEnabled(false);
}

void TScheduler::TimerCounterTimer() {
  struct EnableAgain {
    EventLoop::Timer& timer;
    ~EnableAgain() { timer.SetEnabled(true); }
  } enableAgain{*timerCounter_};
  timerCounter_->SetEnabled(false);
  hooks_.resetCredits();
}

void TScheduler::TimerCheckAliveTimer() {
  hooks_.checkWorkstationsAlive();
}

void TScheduler::CheckWorkstationsAlive() {
  if (TGestorePostazioni* manager = GestorePostazioni.TryGet()) manager->CheckAlive();
}

}  // namespace qw
