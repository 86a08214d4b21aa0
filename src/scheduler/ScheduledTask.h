#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace qw {

class TDbQuery;

// Schedule kinds of a ScheduledTasks row.
enum TScheduleType : int32_t {
  kScheduleDaily = 0,
  kScheduleWeekly = 1,
  kScheduleMonthly = 2,
  kScheduleOnce = 3,
  kScheduleAtStart = 4,
  kScheduleAtShutdown = 5,
};

inline constexpr const char* kTaskResultOk = "OK";
inline constexpr const char* kTaskResultFailed = "KO";

// One row of ScheduledTasks loaded into memory: its schedule, the computation of its next
// run and the write-back of its row. The kinds of work derive from it (their options in
// ScheduledTaskKinds, their runs in ScheduledTaskExecutions). An object lives for one
// load and run; the lasting state is the row.
//
// Date-times are local civil time as the program's clock gives them, and the next-run
// arithmetic is civil too: a 02:30 run on the day the clocks skip that hour is due as
// soon as the clock reads 03:00, and on the day the hour repeats it is due once, because
// its next run is computed from the first pass.
//
// NextPlannedExecution: 0 (or any value before 31 December 1899) means "not computed
// yet": the search plans such a row from its schedule before comparing it. No value
// (NULL in the row) means the task has no next run: a one-time task after its run, a
// weekly or monthly task whose day list names no day.
class TScheduledTask {
 public:
  virtual ~TScheduledTask() = default;

  int32_t IDScheduledTask = 0;
  std::string Description;
  int32_t TaskType = 0;
  std::optional<TDateTime> LastExecution;
  std::optional<TDateTime> NextPlannedExecution;
  bool Enabled = true;
  std::string LastResult;
  int32_t ScheduleType = kScheduleDaily;
  TDateTime StartTime = 0;
  int32_t ScheduleEachDay = 1;
  std::string ScheduleEachDayOfWeek;
  std::string ScheduleEachDayOfMonth;
  bool RepeatTask = false;
  bool RepeatEachUseMinOrHour = true;
  int32_t RepeatEachMinOrHour = 0;
  TDateTime RepeatUntil = 0;
  TDateTime OneTimeExecutionDate = 0;
  std::string DataExtraFields;

  // Copies the current row of the query into the fields, then reads the kind's options.
  // Raises when a column is missing or an option cannot be read.
  virtual void LoadFromDataSet(const TDbQuery& query);
  // The work of the task; the model classes do nothing.
  virtual void Execute() {}
  // The options of the kind from Key=Value lines; the base reads nothing.
  virtual void LoadExtraFields(const std::string& text);
  // The options as Key=Value lines joined by CR LF; the base writes nothing.
  virtual void GetExtraFields(std::string& text) const;

  // Takes ServerLock; runs the task of the query's current row: load, Execute, plan the
  // next run, write the row back. A failure is logged as "TScheduledTask.Exec" and the
  // row is left as it was (so it stays due).
  void Exec(const TDbQuery& query);
  // Plans the row of the query from its schedule alone (as a change of the schedule
  // does) and writes it back, LastExecution and LastResult unchanged; no run. Under
  // ServerLock; a failure is logged as "TScheduledTask.Exec".
  void Plan(const TDbQuery& query);

  // NextPlannedExecution := the next run after now; LastExecution := now.
  void CalcNextExecution(TDateTime now);
  // The next run by ScheduleType: daily, weekly and monthly from FirstRun while no run
  // has been computed yet, else NextAfterRun; once: its date while that is still ahead;
  // the start and shutdown kinds 0 (they are run by their own searches).
  std::optional<TDateTime> ComputeNextPlan(TDateTime now) const;
  // The first run after a change of the schedule.
  std::optional<TDateTime> FirstRun(TDateTime now) const;
  // The next run after a run at now: the next repeat while the repeat window of the day
  // lasts, else the next regular slot. Repeats follow the planned run that the run served
  // (a multiple of the interval after it, later than now). A window whose RepeatUntil is
  // earlier in the day than StartTime ends at RepeatUntil of the next day.
  std::optional<TDateTime> NextAfterRun(TDateTime now) const;
  // The next regular run after a run at now, counted from the day whose slot that run
  // served (the day before when now is still before StartTime), so that a run that ended
  // after midnight, or a run started by hand before the slot, skips no day.
  std::optional<TDateTime> NextRegularSlot(TDateTime now) const;

  // One statement: LastExecution, NextPlannedExecution (NULL when none) and LastResult
  // of the task's row.
  void WriteExecutionRow() const;

  // True when the next planned run of the query's row still has to be computed.
  static bool NeedsPlanning(const TDbQuery& query);

 protected:
  // The day after `after` (exclusive) whose ISO weekday (weekly) or day of the month
  // (monthly) is in the day list, looked for within 7 or 62 days; none when no day is.
  std::optional<TDateTime> NextListedDay(TDateTime after) const;
  // Minutes or hours between repeats as days; 0 when the task does not repeat.
  double RepeatInterval() const;
};

// A list of day numbers as the consoles write it ("2,4,6"; blanks beside the commas are
// allowed). Numbers outside 1..31 and parts that are not numbers are ignored.
bool DayListContains(const std::string& list, int day);

// Recomputes the next run of every row of ScheduledTasks from its schedule (the seed of
// a new database calls it). Rows whose TaskType gives no task are skipped; a row that
// fails is logged and the others go on.
void RecalcAllTasks();

}  // namespace qw
