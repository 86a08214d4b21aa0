// The task search on a virtual clock, on the embedded database and on MariaDB.
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/DatabaseFixture.h"
#include "scheduler/ScheduleTasksEngine.h"
#include "scheduler/ScheduledTaskKinds.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

constexpr double kSecond = 1.0 / 86400;

using test::At;

// A task of a kind whose run is recorded; "fails" in its description makes the run
// raise.
template <class Model>
class RecordingTask : public Model {
 public:
  explicit RecordingTask(std::vector<int32_t>& runs) : runs_(runs) {}
  void Execute() override {
    runs_.push_back(this->IDScheduledTask);
    if (this->Description == "fails") throw std::runtime_error("disk full");
    this->LastResult = kTaskResultOk;
  }

 private:
  std::vector<int32_t>& runs_;
};

struct TaskRow {
  const char* description = "task";
  int taskType = kTaskSQLExecution;
  int scheduleType = kScheduleDaily;
  TDateTime startTime = 0;
  std::optional<TDateTime> next;
  bool enabled = true;
  TDateTime oneTime = 0;
  std::string extra;
};

class TaskSearchTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    loop_.AttachToThisThread();
    TScheduleTasksEngine::Options options;
    options.createTask = [this](int32_t type) -> std::unique_ptr<TScheduledTask> {
      if (type < 0 || type > kTaskSQLExecution) return nullptr;
      if (type == kTaskDBCleaning)
        return std::make_unique<RecordingTask<TScheduledDBCleaning>>(runs_);
      return std::make_unique<RecordingTask<TScheduledTask>>(runs_);
    };
    options.notifyManagers = [this](int32_t sections) { notices_.push_back(sections); };
    engine_ = std::make_unique<TScheduleTasksEngine>(loop_, options);
    engine_->SetTimerEnabled(true);
  }
  void TearDown() override {
    engine_.reset();
    DatabaseTest::TearDown();
  }

  int32_t AddTask(const TaskRow& row) {
    TDbRecord r;
    r.Set("Description", row.description);
    r.Set("TaskType", row.taskType);
    r.Set("Enabled", row.enabled);
    r.Set("ScheduleType", row.scheduleType);
    r.Set("StartTime", TDbValue::FromDateTime(row.startTime));
    r.Set("ScheduleEachDay", 1);
    r.Set("ScheduleEachDayOfWeek", "");
    r.Set("ScheduleEachDayOfMonth", "");
    r.Set("RepeatTask", false);
    r.Set("RepeatEachUseMinOrHour", true);
    r.Set("RepeatEachMinOrHour", 30);
    r.Set("OneTimeExecutionDate", TDbValue::FromDateTime(row.oneTime));
    r.Set("DataExtraFields", row.extra);
    r.Set("LastResult", "");
    r.Set("NextPlannedExecution", row.next ? TDbValue::FromDateTime(*row.next) : TDbValue());
    return static_cast<int32_t>(Db().InsertRecord("ScheduledTasks", r));
  }
  TDbValue Column(int32_t id, const char* column) {
    return Scalar(std::string("Select ") + column +
                  " From ScheduledTasks Where IDScheduledTask=" + std::to_string(id));
  }
  void ExpectNext(int32_t id, TDateTime expected) {
    TDbValue v = Column(id, "NextPlannedExecution");
    ASSERT_FALSE(v.IsNull()) << "task " << id;
    EXPECT_NEAR(v.AsDateTime(), expected, 0.5 * kSecond) << "task " << id;
  }

  test::ScopedTimeZone rome_{"Europe/Rome"};
  test::VirtualClock clock_{CivilDateTime{2026, 3, 16, 10, 0, 0, 0}};
  EventLoop loop_;
  std::unique_ptr<TScheduleTasksEngine> engine_;
  std::vector<int32_t> runs_;
  std::vector<int32_t> notices_;
};

TEST_P(TaskSearchTest, ATaskDueDuringAGapRunsOnce) {
  int32_t due =
      AddTask({.startTime = EncodeTime(10, 0, 30, 0), .next = At(2026, 3, 16, 10, 0, 30)});
  int32_t later = AddTask({.startTime = EncodeTime(12, 0, 0, 0), .next = At(2026, 3, 16, 12)});

  engine_->SearchForTasks(kSearchDue);  // 10:00:00: nothing due yet
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(notices_.empty());

  clock_.AddSeconds(90);  // the engine thread was busy: the next pass comes at 10:01:30
  engine_->SearchForTasks(kSearchDue);
  EXPECT_EQ(runs_, std::vector<int32_t>{due});
  EXPECT_EQ(notices_, std::vector<int32_t>{320});
  ExpectNext(due, At(2026, 3, 17, 10, 0, 30));
  EXPECT_NEAR(Column(due, "LastExecution").AsDateTime(), At(2026, 3, 16, 10, 1, 30), kSecond);
  EXPECT_EQ(Column(due, "LastResult").AsString(), "OK");
  ExpectNext(later, At(2026, 3, 16, 12));

  for (int pass = 0; pass < 3; ++pass) {
    clock_.AddSeconds(60);
    engine_->SearchForTasks(kSearchDue);
  }
  EXPECT_EQ(runs_, std::vector<int32_t>{due});
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(engine_->TimerEnabled());  // on again after every pass
}

TEST_P(TaskSearchTest, AFailingTaskDoesNotStopTheOthers) {
  const TDateTime past = At(2026, 3, 16, 9, 0);
  int32_t first = AddTask({.startTime = EncodeTime(9, 0, 0, 0), .next = past});
  int32_t failing =
      AddTask({.description = "fails", .startTime = EncodeTime(9, 0, 0, 0), .next = past});
  // Its options cannot be read: the load fails before the run.
  int32_t badOptions = AddTask({.taskType = kTaskDBCleaning,
                                .startTime = EncodeTime(9, 0, 0, 0),
                                .next = past,
                                .extra = "ClearEntireSession=True"});
  int32_t last = AddTask({.startTime = EncodeTime(9, 0, 0, 0), .next = past});

  engine_->SearchForTasks(kSearchDue);
  EXPECT_EQ(runs_, (std::vector<int32_t>{first, failing, last}));
  EXPECT_EQ(notices_.size(), 1u);
  ExpectNext(first, At(2026, 3, 17, 9));
  ExpectNext(last, At(2026, 3, 17, 9));
  // The failed rows keep their plan and are due again at the next pass.
  ExpectNext(failing, past);
  ExpectNext(badOptions, past);
  EXPECT_TRUE(Column(failing, "LastExecution").IsNull());
  const std::string log = Log();
  EXPECT_NE(log.find("TScheduledTask.Exec : Exception:disk full"), std::string::npos) << log;
  EXPECT_NE(log.find("Field doesn't exists"), std::string::npos) << log;

  runs_.clear();
  clock_.AddSeconds(60);
  engine_->SearchForTasks(kSearchDue);
  EXPECT_EQ(runs_, std::vector<int32_t>{failing});
}

TEST_P(TaskSearchTest, ANextRunNeverComputedIsPlannedBeforeItIsCompared) {
  int32_t unplanned = AddTask({.startTime = EncodeTime(12, 0, 0, 0), .next = 0.0});
  int32_t noNextRun = AddTask({.startTime = EncodeTime(9, 0, 0, 0), .next = std::nullopt});
  int32_t once = AddTask({.scheduleType = kScheduleOnce,
                          .next = At(2026, 3, 16, 10, 0, 30),
                          .oneTime = At(2026, 3, 16, 10, 0, 30)});

  engine_->SearchForTasks(kSearchDue);
  EXPECT_TRUE(runs_.empty());
  ExpectNext(unplanned, At(2026, 3, 16, 12));  // planned, not run at once
  EXPECT_TRUE(Column(unplanned, "LastExecution").IsNull());
  EXPECT_EQ(notices_.size(), 1u);

  clock_.AddSeconds(60);
  engine_->SearchForTasks(kSearchDue);
  EXPECT_EQ(runs_, std::vector<int32_t>{once});
  EXPECT_TRUE(Column(once, "NextPlannedExecution").IsNull());  // runs once, then no next run

  for (int pass = 0; pass < 130; ++pass) {  // past noon
    clock_.AddSeconds(60);
    engine_->SearchForTasks(kSearchDue);
  }
  EXPECT_EQ(runs_, (std::vector<int32_t>{once, unplanned}));
  EXPECT_TRUE(Column(noNextRun, "NextPlannedExecution").IsNull());
}

TEST_P(TaskSearchTest, StartShutdownAndRunNow) {
  int32_t atStart = AddTask({.scheduleType = kScheduleAtStart});
  AddTask({.scheduleType = kScheduleAtStart, .enabled = false});
  int32_t atShutdown = AddTask({.scheduleType = kScheduleAtShutdown});
  int32_t unknownKind = AddTask({.taskType = 11, .next = At(2026, 3, 16, 9)});
  int32_t disabled =
      AddTask({.startTime = EncodeTime(9, 0, 0, 0), .next = At(2026, 3, 17, 9), .enabled = false});

  engine_->SearchForTasks(kSearchAtStart);
  EXPECT_EQ(runs_, std::vector<int32_t>{atStart});
  engine_->SearchForTasks(kSearchAtShutdown);
  EXPECT_EQ(runs_, (std::vector<int32_t>{atStart, atShutdown}));
  EXPECT_EQ(notices_.size(), 2u);

  // A row of an unknown kind is skipped: no run, no refresh.
  engine_->SearchForTasks(kSearchDue);
  engine_->RunTaskNow(unknownKind);
  engine_->RunTaskNow(9999);
  EXPECT_EQ(runs_.size(), 2u);
  EXPECT_EQ(notices_.size(), 2u);

  // A disabled task runs at a console's request; its plan stays ahead.
  engine_->RunTaskNow(disabled);
  EXPECT_EQ(runs_.back(), disabled);
  EXPECT_EQ(notices_.size(), 3u);
  ExpectNext(disabled, At(2026, 3, 17, 9));
}

TEST_P(TaskSearchTest, AClosedDatabaseLeavesEveryTaskDue) {
  int32_t due = AddTask({.startTime = EncodeTime(9, 0, 0, 0), .next = At(2026, 3, 16, 9)});
  Db().CloseConnection();
  engine_->SearchForTasks(kSearchDue);
  engine_->SearchForTasks(kSearchAtStart);
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(notices_.empty());
  Start();
  engine_->SearchForTasks(kSearchDue);
  EXPECT_EQ(runs_, std::vector<int32_t>{due});
}

TEST_P(TaskSearchTest, AFailedSearchIsLoggedWithItsQueryAndRaised) {
  Db().ExecSQL("DROP TABLE ScheduledTasks");
  EXPECT_THROW(engine_->SearchForTasks(kSearchDue), EDatabaseError);
  EXPECT_NE(Log().find("SearchForTasks : 2 query : Select * From ScheduledTasks Where Enabled <> 0 "
                       "AND (ScheduleType <=3) AND (NextPlannedExecution < "),
            std::string::npos)
      << Log();
  EXPECT_TRUE(engine_->TimerEnabled());
}

// The program's own executions: a run that fails records "KO", is logged with the task,
// and the task is planned on.
TEST_P(TaskSearchTest, AFailedRunIsRecordedAndPlannedOn) {
  EventLoop loop;
  TScheduleTasksEngine engine(loop);
  int32_t statement = AddTask({.description = "nightly",
                               .taskType = kTaskSQLExecution,
                               .startTime = EncodeTime(9, 0, 0, 0),
                               .next = At(2026, 3, 16, 9),
                               .extra = "SqlCommand=UPDATE Users Set ..."});
  engine.SearchForTasks(kSearchDue);
  EXPECT_EQ(Column(statement, "LastResult").AsString(), "KO");
  ExpectNext(statement, At(2026, 3, 17, 9));
  EXPECT_NE(Log().find("Scheduled task " + std::to_string(statement) +
                       " \"nightly\" (type 10) failed : "),
            std::string::npos)
      << Log();
}

// What the seed of a new database leaves, planned by RecalcAllTasks on a Monday.
TEST_P(TaskSearchTest, RecalcAllTasksPlansTheSeededTasks) {
  auto seed = [&](int type, int schedule, const char* week, const char* month, int hour,
                  bool repeat) {
    TaskRow row{.taskType = type, .scheduleType = schedule, .startTime = EncodeTime(hour, 0, 0, 0)};
    int32_t id = AddTask(row);
    Db().ExecSQL(
        "Update ScheduledTasks Set ScheduleEachDayOfWeek=" + dmDBCommon->Dialect().QuotedStr(week) +
        ", ScheduleEachDayOfMonth=" + dmDBCommon->Dialect().QuotedStr(month) +
        ", RepeatTask=" + dmDBCommon->Dialect().BoolToSQL(repeat) +
        ", RepeatEachUseMinOrHour=" + dmDBCommon->Dialect().BoolToSQL(!repeat) +
        ", RepeatEachMinOrHour=" + (repeat ? "3" : "30") +
        ", RepeatUntil=" + dmDBCommon->Dialect().DateTimeToSQL(EncodeTime(23, 0, 0, 0)) +
        ", LastExecution=" + dmDBCommon->Dialect().DateTimeToSQL(At(2026, 3, 1, 12)) +
        " Where IDScheduledTask=" + std::to_string(id));
    return id;
  };
  int32_t complete = seed(kTaskCompleteBackup, kScheduleWeekly, "2,4,6", "", 12, false);
  int32_t partial = seed(kTaskPartialBackup, kScheduleDaily, "", "", 0, true);
  int32_t compression = seed(kTaskDBCompression, kScheduleMonthly, "", "1", 12, false);
  int32_t unknown = AddTask({.taskType = 11, .next = At(2026, 3, 1)});

  RecalcAllTasks();
  ExpectNext(complete, At(2026, 3, 17, 12));
  ExpectNext(partial, At(2026, 3, 17, 0));
  ExpectNext(compression, At(2026, 4, 1, 12));
  ExpectNext(unknown, At(2026, 3, 1));
  // The last execution is written back as it was.
  EXPECT_NEAR(Column(partial, "LastExecution").AsDateTime(), At(2026, 3, 1, 12), kSecond);
}

QW_DATABASE_TEST_P(TaskSearchTest);

}  // namespace
}  // namespace qw
