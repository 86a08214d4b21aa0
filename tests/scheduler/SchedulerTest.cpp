// The scheduler's timers and its steps in the engine start and stop sequences.
#include "scheduler/Scheduler.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DatabaseFixture.h"
#include "scheduler/ScheduledTaskKinds.h"
#include "scheduler/SchedulerEngines.h"
#include "service/EngineSequence.h"
#include "sessions/GestorePostazioni.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

TEST(Scheduler, StartAndStopSwitchTheThreeTimers) {
  EventLoop loop;
  TScheduler scheduler(loop, {});
  EXPECT_FALSE(scheduler.CounterTimerEnabled());
  EXPECT_FALSE(scheduler.TasksEngine().TimerEnabled());
  EXPECT_FALSE(scheduler.CheckAliveTimerEnabled());
  scheduler.Start();
  EXPECT_TRUE(scheduler.CounterTimerEnabled());
  EXPECT_TRUE(scheduler.TasksEngine().TimerEnabled());
  EXPECT_TRUE(scheduler.CheckAliveTimerEnabled());
  scheduler.Stop();
  EXPECT_FALSE(scheduler.CounterTimerEnabled());
  EXPECT_FALSE(scheduler.TasksEngine().TimerEnabled());
  EXPECT_FALSE(scheduler.CheckAliveTimerEnabled());
}

TEST(Scheduler, TheCreditTimerIsOnAgainAfterAFailedReset) {
  EventLoop loop;
  TScheduler::Hooks hooks;
  TScheduler* self = nullptr;
  int resets = 0;
  hooks.resetCredits = [&] {
    ++resets;
    EXPECT_FALSE(self->CounterTimerEnabled());  // off while the reset runs
    throw std::runtime_error("database gone");
  };
  TScheduler scheduler(loop, hooks);
  self = &scheduler;
  scheduler.Start();
  EXPECT_THROW(scheduler.TimerCounterTimer(), std::runtime_error);
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(scheduler.CounterTimerEnabled());
}

TEST(Scheduler, TheAliveCheckGoesToTheWorkstationsManager) {
  EventLoop loop;
  int checks = 0;
  TScheduler::Hooks hooks;
  hooks.checkWorkstationsAlive = [&] { ++checks; };
  TScheduler scheduler(loop, hooks);
  scheduler.TimerCheckAliveTimer();
  scheduler.TimerCheckAliveTimer();
  EXPECT_EQ(checks, 2);
  TScheduler withoutManager(loop, {});
  withoutManager.TimerCheckAliveTimer();  // nothing to call yet: nothing happens
}

class SchedulerEnginesTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServerConfig->DB.LastResetCountersDate = EncodeDate(2026, 3, 15);
    SetEngineLoop(&loop_);
    loop_.AttachToThisThread();
    sequence_.AttachStart(StartStepId::Database, [] { return true; });
    sequence_.AttachStart(StartStepId::Listening, [] { return true; });
  }
  void TearDown() override {
    sequence_.ServerEngineStop();
    GestorePostazioni.Reset();
    SetEngineLoop(nullptr);
    ConfiguredDatabaseTest::TearDown();
  }
  int32_t AddTask(int scheduleType, int taskType = kTaskSQLExecution) {
    TDbRecord r;
    r.Set("Description", "t");
    r.Set("TaskType", taskType);
    r.Set("Enabled", true);
    r.Set("ScheduleType", scheduleType);
    r.Set("LastResult", "");
    return static_cast<int32_t>(Db().InsertRecord("ScheduledTasks", r));
  }
  std::string Result(int32_t id) {
    return Scalar("Select LastResult From ScheduledTasks Where IDScheduledTask=" +
                  std::to_string(id))
        .AsString();
  }

  test::ScopedTimeZone rome_{"Europe/Rome"};
  test::VirtualClock clock_{CivilDateTime{2026, 3, 16, 9, 0, 0, 0}};
  EventLoop loop_;
  TEngineSequence sequence_;
};

TEST_P(SchedulerEnginesTest, StartResetsCreditsRunsTheStartTasksAndStopFreesIt) {
  const int32_t atStart = AddTask(kScheduleAtStart);
  const int32_t atShutdown = AddTask(kScheduleAtShutdown);
  const int32_t byHand = AddTask(kScheduleOnce);
  // The alive check reaches the program's workstations manager: an online PC never heard
  // from goes offline, and the consoles are told.
  class Peers : public TGestorePostazioni::TPeers {
   public:
    explicit Peers(std::vector<int32_t>& notices) : notices_(notices) {}
    void LogoutUser(int32_t, const std::string&) override {}
    void SetSessionSipExpiry(int32_t, TDateTime) override {}
    void NotifyManagers(int32_t sections) override { notices_.push_back(sections); }

   private:
    std::vector<int32_t>& notices_;
  };
  std::vector<int32_t> notices;
  GestorePostazioni.Set(
      std::make_unique<TGestorePostazioni>(Db(), std::make_unique<Peers>(notices)));
  TDbRecord pc;
  pc.Set("ComputerName", "pc-silent");
  pc.Set("IP", "10.0.0.9");
  pc.Set("IDWorkstationType", kWorkstationPC);
  pc.Set("ConncectionType", kConnectionWired);
  pc.Set("InfoFlags", kFlagOnline);
  pc.Set("IDUser", 0);
  const int64_t idPc = Db().InsertRecord("Workstations", pc);
  std::function<void()> shutdownTasks = AttachSchedulerEngines(sequence_);

  ASSERT_TRUE(sequence_.ServerEngineStart()) << Log();
  ASSERT_TRUE(Scheduler.Exists());
  EXPECT_TRUE(Scheduler->CounterTimerEnabled());
  EXPECT_TRUE(Scheduler->TasksEngine().TimerEnabled());
  EXPECT_TRUE(Scheduler->CheckAliveTimerEnabled());
  EXPECT_DOUBLE_EQ(ServerConfig->DB.LastResetCountersDate, EncodeDate(2026, 3, 16));
  // The tasks' statement is the default one, which is no statement: recorded as failed.
  EXPECT_EQ(Result(atStart), "KO");
  EXPECT_EQ(Result(atShutdown), "");
  Scheduler->TimerCheckAliveTimer();
  EXPECT_EQ(Scalar("Select InfoFlags From Workstations Where IDWorkstation=" + std::to_string(idPc))
                .AsInteger(),
            0);
  EXPECT_EQ(notices, std::vector<int32_t>{4});

  RunScheduledTaskNow(byHand);
  EXPECT_EQ(Result(byHand), "KO");
  shutdownTasks();
  EXPECT_EQ(Result(atShutdown), "KO");

  sequence_.ServerEngineStop();
  EXPECT_FALSE(Scheduler.Exists());
  EXPECT_THROW(RunScheduledTaskNow(byHand), EInstanceMissing);
  shutdownTasks();  // no scheduler: nothing
}

QW_DATABASE_TEST_P(SchedulerEnginesTest);

}  // namespace
}  // namespace qw
