#include "scheduler/ScheduledTask.h"

#include <cmath>
#include <memory>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "scheduler/ScheduledTaskKinds.h"

namespace qw {

namespace {

// Half a second: the stored date-times keep whole seconds.
constexpr double kSameInstant = 0.5 / kSecondsPerDay;
constexpr int kWeeklySearchDays = 7;
constexpr int kMonthlySearchDays = 62;

double TimeOfDay(TDateTime value) {
  return TimePart(value);
}

std::optional<TDateTime> OptionalDateTime(const TDbValue& value) {
  if (value.IsNull()) return std::nullopt;
  return value.AsDateTime();
}

// A failed log leaves the row due, and it is tried again.
void LogExecFailure(const std::exception& e, int32_t id) {
  LogQuietly("TScheduledTask.Exec : " + ExceptionClassName(e) + ":" + e.what() +
             " [IDScheduledTask=" + std::to_string(id) + "]");
}

}  // namespace

bool DayListContains(const std::string& list, int day) {
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::optional<int32_t> number = ascii::ParseInt32(ascii::Trim(rest.substr(0, comma)));
    if (number && *number == day) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void TScheduledTask::LoadFromDataSet(const TDbQuery& query) {
  auto field = [&](const char* name) -> const TDbValue& { return query.FieldByName(name); };
  IDScheduledTask = static_cast<int32_t>(field("IDScheduledTask").AsInteger());
  TaskType = static_cast<int32_t>(field("TaskType").AsInteger());
  ScheduleType = static_cast<int32_t>(field("ScheduleType").AsInteger());
  ScheduleEachDay = static_cast<int32_t>(field("ScheduleEachDay").AsInteger());
  RepeatEachMinOrHour = static_cast<int32_t>(field("RepeatEachMinOrHour").AsInteger());
  Description = field("Description").AsString();
  LastResult = field("LastResult").AsString();
  ScheduleEachDayOfWeek = field("ScheduleEachDayOfWeek").AsString();
  ScheduleEachDayOfMonth = field("ScheduleEachDayOfMonth").AsString();
  DataExtraFields = field("DataExtraFields").AsString();
  LastExecution = OptionalDateTime(field("LastExecution"));
  NextPlannedExecution = OptionalDateTime(field("NextPlannedExecution"));
  StartTime = field("StartTime").AsDateTime();
  RepeatUntil = field("RepeatUntil").AsDateTime();
  OneTimeExecutionDate = field("OneTimeExecutionDate").AsDateTime();
  Enabled = GetFieldBool(field("Enabled"));
  RepeatTask = GetFieldBool(field("RepeatTask"));
  RepeatEachUseMinOrHour = GetFieldBool(field("RepeatEachUseMinOrHour"));
  LoadExtraFields(DataExtraFields);
}

void TScheduledTask::LoadExtraFields(const std::string&) {}

void TScheduledTask::GetExtraFields(std::string&) const {}

bool TScheduledTask::NeedsPlanning(const TDbQuery& query) {
  const TDbValue& next = query.FieldByName("NextPlannedExecution");
  return !next.IsNull() && next.AsDateTime() < 1.0;
}

void TScheduledTask::Exec(const TDbQuery& query) {
  ServerLockGuard lock(ServerLock());
  try {
    LoadFromDataSet(query);
    Execute();
    CalcNextExecution(Now());
    WriteExecutionRow();
  } catch (const std::exception& e) {
    LogExecFailure(e, IDScheduledTask);
  }
}

void TScheduledTask::Plan(const TDbQuery& query) {
  ServerLockGuard lock(ServerLock());
  try {
    LoadFromDataSet(query);
    NextPlannedExecution = 0.0;
    NextPlannedExecution = ComputeNextPlan(Now());
    WriteExecutionRow();
  } catch (const std::exception& e) {
    LogExecFailure(e, IDScheduledTask);
  }
}

void TScheduledTask::CalcNextExecution(TDateTime now) {
  NextPlannedExecution = ComputeNextPlan(now);
  LastExecution = now;
}

std::optional<TDateTime> TScheduledTask::ComputeNextPlan(TDateTime now) const {
  switch (ScheduleType) {
    case kScheduleDaily:
    case kScheduleWeekly:
    case kScheduleMonthly:
      if (NextPlannedExecution && *NextPlannedExecution < 1.0) return FirstRun(now);
      return NextAfterRun(now);
    case kScheduleOnce:
      // Runs once: after its run (or when its date has passed) it has no next run.
      if (OneTimeExecutionDate > now) return OneTimeExecutionDate;
      return std::nullopt;
    default:
      return 0.0;
  }
}

std::optional<TDateTime> TScheduledTask::FirstRun(TDateTime now) const {
  const double today = DatePart(now);
  const double start = TimeOfDay(StartTime);
  switch (ScheduleType) {
    case kScheduleDaily:
      return today + start + (TimeOfDay(now) > start ? 1 : 0);
    case kScheduleWeekly:
    case kScheduleMonthly: {
      std::optional<TDateTime> day = NextListedDay(today);
      if (!day) return std::nullopt;
      return *day + start;
    }
    case kScheduleOnce:
      if (OneTimeExecutionDate > now) return OneTimeExecutionDate;
      return std::nullopt;
    default:
      return 0.0;
  }
}

double TScheduledTask::RepeatInterval() const {
  if (!RepeatTask || RepeatEachMinOrHour <= 0) return 0;
  return RepeatEachMinOrHour * (RepeatEachUseMinOrHour ? 1.0 / 1440 : 1.0 / 24);
}

std::optional<TDateTime> TScheduledTask::NextAfterRun(TDateTime now) const {
  const double interval = RepeatInterval();
  if (interval <= 0) return NextRegularSlot(now);
  const double start = TimeOfDay(StartTime);
  const double until = TimeOfDay(RepeatUntil);
  const double servedDay = DatePart(now) - (TimeOfDay(now) < start ? 1 : 0);
  // A window whose end is earlier in the day than its start ends on the next day.
  const double windowEnd = servedDay + until + (until < start ? 1 : 0);
  // Counted from the planned run that this run served, so repeats keep their times
  // instead of drifting by the search's delay; a run without such a plan counts from now.
  const bool servedPlan = NextPlannedExecution && *NextPlannedExecution >= 1.0 &&
                          *NextPlannedExecution <= now + kSameInstant;
  const TDateTime base = servedPlan ? *NextPlannedExecution : now;
  TDateTime next = base + interval;
  if (next <= now + kSameInstant)
    next = base + (std::floor((now - base) / interval) + 1) * interval;
  if (next <= now + kSameInstant) next += interval;
  if (next <= windowEnd + kSameInstant) return next;
  return NextRegularSlot(now);
}

std::optional<TDateTime> TScheduledTask::NextRegularSlot(TDateTime now) const {
  const double start = TimeOfDay(StartTime);
  double day = DatePart(now) - (TimeOfDay(now) < start ? 1 : 0);
  switch (ScheduleType) {
    case kScheduleDaily: {
      // Fewer than one day between runs would plan at or before now: one day.
      const int each = ScheduleEachDay < 1 ? 1 : ScheduleEachDay;
      TDateTime next = day + each + start;
      while (next <= now) next += each;
      return next;
    }
    case kScheduleWeekly:
    case kScheduleMonthly:
      // Two rounds at most: the served day is at most one day before today.
      for (int round = 0; round < 2; ++round) {
        std::optional<TDateTime> found = NextListedDay(day);
        if (!found) return std::nullopt;
        if (*found + start > now) return *found + start;
        day = *found;
      }
      return std::nullopt;
    default:
      return ComputeNextPlan(now);
  }
}

std::optional<TDateTime> TScheduledTask::NextListedDay(TDateTime after) const {
  const bool weekly = ScheduleType == kScheduleWeekly;
  const int span = weekly ? kWeeklySearchDays : kMonthlySearchDays;
  const std::string& list = weekly ? ScheduleEachDayOfWeek : ScheduleEachDayOfMonth;
  for (int i = 1; i <= span; ++i) {
    const TDateTime day = DatePart(after) + i;
    const int number = weekly ? IsoDayOfWeek(day) : DecodeDateTime(day).day;
    if (DayListContains(list, number)) return day;
  }
  return std::nullopt;
}

void TScheduledTask::WriteExecutionRow() const {
  TSqlDialect d = dmDBCommon->Dialect();
  auto literal = [&](const std::optional<TDateTime>& v) {
    return v ? d.DateTimeToSQL(*v) : std::string("NULL");
  };
  dmDBCommon->ExecSQL("Update ScheduledTasks Set LastExecution=" + literal(LastExecution) +
                      ", NextPlannedExecution=" + literal(NextPlannedExecution) +
                      ", LastResult=" + d.QuotedStr(LastResult) +
                      " Where IDScheduledTask=" + std::to_string(IDScheduledTask));
}

void RecalcAllTasks() {
  auto query = dmDBCommon->NewQuery("Select * From ScheduledTasks");
  query->Open();
  for (; !query->Eof(); query->Next()) {
    std::unique_ptr<TScheduledTask> task =
        CreateScheduledTask(static_cast<int32_t>(query->FieldByName("TaskType").AsInteger()));
    if (task) task->Plan(*query);
  }
}

}  // namespace qw
