// Next-run computation of every schedule kind, in Rome's zone, with a virtual clock for
// the two days the clocks change.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/InfoTariffa.h"
#include "scheduler/ScheduledTask.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

constexpr double kSecond = 1.0 / 86400;

using test::At;

TScheduledTask Make(int type, int hour, int minute, const char* days = "") {
  TScheduledTask t;
  t.ScheduleType = type;
  t.StartTime = EncodeTime(hour, minute, 0, 0);
  t.ScheduleEachDay = 1;
  if (type == kScheduleWeekly) t.ScheduleEachDayOfWeek = days;
  if (type == kScheduleMonthly) t.ScheduleEachDayOfMonth = days;
  return t;
}
TScheduledTask Daily(int hour, int minute, int each = 1) {
  TScheduledTask t = Make(kScheduleDaily, hour, minute);
  t.ScheduleEachDay = each;
  return t;
}
TScheduledTask Weekly(const char* days, int hour, int minute) {
  return Make(kScheduleWeekly, hour, minute, days);
}
TScheduledTask Monthly(const char* days, int hour, int minute) {
  return Make(kScheduleMonthly, hour, minute, days);
}
TScheduledTask Repeating(TScheduledTask t, int every, bool minutes, int untilHour,
                         int untilMinute) {
  t.RepeatTask = true;
  t.RepeatEachMinOrHour = every;
  t.RepeatEachUseMinOrHour = minutes;
  t.RepeatUntil = EncodeTime(untilHour, untilMinute, 0, 0);
  return t;
}
TScheduledTask Once(TDateTime when) {
  TScheduledTask t = Make(kScheduleOnce, 0, 0);
  t.OneTimeExecutionDate = when;
  return t;
}

std::string Show(const std::optional<TDateTime>& v) {
  if (!v) return "none";
  CivilDateTime c = DecodeDateTime(*v);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

struct Case {
  const char* what;
  TScheduledTask task;
  TDateTime now;
  std::optional<TDateTime> expected;
};

void Check(const std::vector<Case>& cases,
           std::optional<TDateTime> (*compute)(const TScheduledTask&, TDateTime)) {
  for (const Case& c : cases) {
    std::optional<TDateTime> got = compute(c.task, c.now);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what << ": " << Show(got);
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 0.5 * kSecond) << c.what << ": " << Show(got);
    }
  }
}

// The first planned run: what the search and RecalcAllTasks give a row whose next run
// is 0 (2026-03-16 is a Monday).
TEST(NextRun, FirstRunOfEveryKind) {
  test::ScopedTimeZone rome("Europe/Rome");
  std::vector<Case> cases = {
      {"daily saved before its time", Daily(12, 0), At(2026, 3, 16, 11, 59), At(2026, 3, 16, 12)},
      {"daily saved after its time", Daily(12, 0), At(2026, 3, 16, 12, 1), At(2026, 3, 17, 12)},
      {"daily saved at its time", Daily(12, 0), At(2026, 3, 16, 12), At(2026, 3, 16, 12)},
      {"daily at the year end", Daily(0, 0), At(2026, 12, 31, 10), At(2027, 1, 1)},
      {"weekly saved on Monday", Weekly("2,4,6", 12, 0), At(2026, 3, 16, 10), At(2026, 3, 17, 12)},
      {"weekly never today", Weekly("2,4,6", 12, 0), At(2026, 3, 17, 8), At(2026, 3, 19, 12)},
      {"weekly over the weekend", Weekly("2,4,6", 12, 0), At(2026, 3, 21, 13), At(2026, 3, 24, 12)},
      {"weekly Sunday over the year end", Weekly("7", 9, 30), At(2026, 12, 28, 10),
       At(2027, 1, 3, 9, 30)},
      {"weekly empty list", Weekly("", 12, 0), At(2026, 3, 16), std::nullopt},
      {"weekly without valid days", Weekly("0,8,x", 12, 0), At(2026, 3, 16), std::nullopt},
      {"monthly 31 from 31 August", Monthly("31", 12, 0), At(2026, 8, 31, 10),
       At(2026, 10, 31, 12)},
      {"monthly 31 from 31 January", Monthly("31", 12, 0), At(2026, 1, 31, 10),
       At(2026, 3, 31, 12)},
      {"monthly 1 over the year end", Monthly("1", 12, 0), At(2026, 12, 15), At(2027, 1, 1, 12)},
      {"monthly 29 without a leap day", Monthly("29", 6, 0), At(2027, 2, 1), At(2027, 3, 29, 6)},
      {"monthly 29 on the leap day", Monthly("29", 6, 0), At(2028, 2, 1), At(2028, 2, 29, 6)},
      {"monthly list with blanks", Monthly("1, 15", 12, 0), At(2026, 3, 2), At(2026, 3, 15, 12)},
      {"monthly empty list", Monthly("", 12, 0), At(2026, 3, 2), std::nullopt},
      {"once ahead", Once(At(2026, 4, 1, 8)), At(2026, 3, 16), At(2026, 4, 1, 8)},
      {"once already past", Once(At(2026, 3, 1, 8)), At(2026, 3, 16), std::nullopt},
      {"at start", Make(kScheduleAtStart, 12, 0), At(2026, 3, 16), 0.0},
      {"at shutdown", Make(kScheduleAtShutdown, 12, 0), At(2026, 3, 16), 0.0},
  };
  // Through ComputeNextPlan with a next run of 0, as the search and the recalculation do.
  Check(cases, [](const TScheduledTask& task, TDateTime now) {
    TScheduledTask t = task;
    t.NextPlannedExecution = 0.0;
    return t.ComputeNextPlan(now);
  });
}

// The next planned run after a run at now (the run served the plan set just before).
TEST(NextRun, NextAfterARun) {
  test::ScopedTimeZone rome("Europe/Rome");
  auto planned = [](TScheduledTask t, TDateTime plan) {
    t.NextPlannedExecution = plan;
    return t;
  };
  const TScheduledTask hourlyAtNight = Repeating(Daily(22, 0), 1, false, 2, 0);
  std::vector<Case> cases = {
      {"daily", planned(Daily(12, 0), At(2026, 3, 16, 12)), At(2026, 3, 16, 12, 0, 30),
       At(2026, 3, 17, 12)},
      {"every two days", planned(Daily(12, 0, 2), At(2026, 3, 16, 12)), At(2026, 3, 16, 12, 1),
       At(2026, 3, 18, 12)},
      {"every 0 days counts as every day", planned(Daily(12, 0, 0), At(2026, 3, 16, 12)),
       At(2026, 3, 16, 12, 1), At(2026, 3, 17, 12)},
      {"a late run after midnight keeps that day's run",
       planned(Daily(23, 59), At(2026, 3, 16, 23, 59)), At(2026, 3, 17, 0, 0, 30),
       At(2026, 3, 17, 23, 59)},
      {"a run by hand before the slot keeps it", planned(Daily(12, 0), At(2026, 3, 16, 12)),
       At(2026, 3, 16, 9), At(2026, 3, 16, 12)},
      {"daily over a month end", planned(Daily(12, 0), At(2026, 1, 31, 12)), At(2026, 1, 31, 12, 1),
       At(2026, 2, 1, 12)},
      {"daily onto the leap day", planned(Daily(12, 0), At(2028, 2, 28, 12)),
       At(2028, 2, 28, 12, 1), At(2028, 2, 29, 12)},
      {"daily over the year end", planned(Daily(12, 0), At(2026, 12, 31, 12)),
       At(2026, 12, 31, 12, 1), At(2027, 1, 1, 12)},
      {"weekly", planned(Weekly("2,4,6", 12, 0), At(2026, 3, 17, 12)), At(2026, 3, 17, 12, 0, 30),
       At(2026, 3, 19, 12)},
      {"weekly over the year end", planned(Weekly("6", 12, 0), At(2026, 12, 26, 12)),
       At(2026, 12, 26, 12, 1), At(2027, 1, 2, 12)},
      {"weekly empty list", planned(Weekly("", 12, 0), At(2026, 3, 17, 12)), At(2026, 3, 17, 12, 1),
       std::nullopt},
      {"monthly 31", planned(Monthly("31", 12, 0), At(2026, 3, 31, 12)), At(2026, 3, 31, 12, 1),
       At(2026, 5, 31, 12)},
      {"monthly 29 onto the leap day", planned(Monthly("29", 12, 0), At(2028, 1, 29, 12)),
       At(2028, 1, 29, 12, 1), At(2028, 2, 29, 12)},
      {"monthly 29 in a common year", planned(Monthly("29", 12, 0), At(2027, 1, 29, 12)),
       At(2027, 1, 29, 12, 1), At(2027, 3, 29, 12)},
      {"repeat ends at its time: regular slot",
       planned(Repeating(Daily(8, 0), 2, false, 20, 0), At(2026, 3, 16, 19)),
       At(2026, 3, 16, 19, 0, 40), At(2026, 3, 17, 8)},
      {"repeat landing on its end time",
       planned(Repeating(Daily(8, 0), 2, false, 20, 0), At(2026, 3, 16, 18)),
       At(2026, 3, 16, 18, 1), At(2026, 3, 16, 20)},
      {"every 3 hours until 23:00 from midnight",
       planned(Repeating(Daily(0, 0), 3, false, 23, 0), At(2026, 3, 16, 21)),
       At(2026, 3, 16, 21, 1), At(2026, 3, 17)},
      {"repeats keep their times",
       planned(Repeating(Daily(0, 0), 30, true, 23, 0), At(2026, 3, 16, 10)),
       At(2026, 3, 16, 10, 1), At(2026, 3, 16, 10, 30)},
      {"repeats skip the slots a gap missed",
       planned(Repeating(Daily(0, 0), 30, true, 23, 0), At(2026, 3, 16, 10)),
       At(2026, 3, 16, 11, 10), At(2026, 3, 16, 11, 30)},
      {"window over midnight: before midnight", planned(hourlyAtNight, At(2026, 3, 16, 23)),
       At(2026, 3, 16, 23, 1), At(2026, 3, 17, 0)},
      {"window over midnight: after midnight", planned(hourlyAtNight, At(2026, 3, 17, 1)),
       At(2026, 3, 17, 1, 1), At(2026, 3, 17, 2)},
      {"window over midnight ends the next day", planned(hourlyAtNight, At(2026, 3, 17, 2)),
       At(2026, 3, 17, 2, 1), At(2026, 3, 17, 22)},
      {"weekly window over midnight",
       planned(Repeating(Weekly("2", 22, 0), 1, false, 1, 0), At(2026, 3, 18, 1)),
       At(2026, 3, 18, 1, 1), At(2026, 3, 24, 22)},
      {"interval 0 does not repeat",
       planned(Repeating(Daily(8, 0), 0, true, 20, 0), At(2026, 3, 16, 8)), At(2026, 3, 16, 8, 1),
       At(2026, 3, 17, 8)},
      {"90 minutes", planned(Repeating(Daily(8, 0), 90, true, 20, 0), At(2026, 3, 16, 8)),
       At(2026, 3, 16, 8, 1), At(2026, 3, 16, 9, 30)},
      {"once after its run", planned(Once(At(2026, 3, 16, 10)), At(2026, 3, 16, 10)),
       At(2026, 3, 16, 10, 0, 30), std::nullopt},
      {"once run by hand before its date", planned(Once(At(2026, 3, 20, 10)), At(2026, 3, 20, 10)),
       At(2026, 3, 16, 10), At(2026, 3, 20, 10)},
  };
  Check(cases, [](const TScheduledTask& task, TDateTime now) {
    TScheduledTask t = task;
    t.CalcNextExecution(now);
    EXPECT_EQ(t.LastExecution, now);
    return t.NextPlannedExecution;
  });
}

// The search's view of one task: every 60 s of real time, run it when its planned time
// is before the wall clock, then plan the next run. The wall-clock times of the runs.
std::vector<CivilDateTime> Simulate(TScheduledTask task, const CivilDateTime& from, int hours) {
  test::VirtualClock clock(from);
  task.NextPlannedExecution = 0.0;
  task.NextPlannedExecution = task.ComputeNextPlan(clock.Now());
  std::vector<CivilDateTime> runs;
  for (int minute = 0; minute <= hours * 60; ++minute, clock.AddSeconds(60)) {
    const TDateTime now = clock.Now();
    if (!task.NextPlannedExecution || *task.NextPlannedExecution >= now) continue;
    runs.push_back(DecodeDateTime(now));
    task.CalcNextExecution(now);
  }
  return runs;
}

int RunsOn(const std::vector<CivilDateTime>& runs, int month, int day) {
  int n = 0;
  for (const CivilDateTime& r : runs) n += r.month == month && r.day == day;
  return n;
}

// 29 March 2026 the clocks go from 02:00 to 03:00; 25 October 2026 from 03:00 back to
// 02:00.
TEST(NextRun, DaylightSavingDays) {
  test::ScopedTimeZone rome("Europe/Rome");

  std::vector<CivilDateTime> spring = Simulate(Daily(2, 30), {2026, 3, 28, 12, 0, 0, 0}, 48);
  ASSERT_EQ(spring.size(), 2u);
  EXPECT_EQ(spring[0], (CivilDateTime{2026, 3, 29, 3, 0, 0, 0}));  // as the hour is skipped
  EXPECT_EQ(spring[1], (CivilDateTime{2026, 3, 30, 2, 31, 0, 0}));

  std::vector<CivilDateTime> autumn = Simulate(Daily(2, 30), {2026, 10, 24, 12, 0, 0, 0}, 48);
  ASSERT_EQ(autumn.size(), 2u);
  EXPECT_EQ(autumn[0], (CivilDateTime{2026, 10, 25, 2, 31, 0, 0}));  // the first 02:30 only
  EXPECT_EQ(autumn[1], (CivilDateTime{2026, 10, 26, 2, 31, 0, 0}));

  // Hourly from 00:00 until 23:00: the skipped 02:00 runs once at 03:00 beside nothing
  // else (23 runs that day); the repeated hour brings no second run (24 runs in 25 h).
  const TScheduledTask hourly = Repeating(Daily(0, 0), 1, false, 23, 0);
  std::vector<CivilDateTime> springHourly = Simulate(hourly, {2026, 3, 28, 23, 30, 0, 0}, 26);
  EXPECT_EQ(RunsOn(springHourly, 3, 29), 23);
  std::vector<CivilDateTime> autumnHourly = Simulate(hourly, {2026, 10, 24, 23, 30, 0, 0}, 27);
  EXPECT_EQ(RunsOn(autumnHourly, 10, 25), 24);
  for (size_t i = 1; i < autumnHourly.size(); ++i)
    EXPECT_FALSE(autumnHourly[i] == autumnHourly[i - 1]);

  // Weekly on Sundays across both change days, monthly over the leap day.
  EXPECT_EQ(RunsOn(Simulate(Weekly("7", 2, 30), {2026, 3, 27, 0, 0, 0, 0}, 72), 3, 29), 1);
  EXPECT_EQ(RunsOn(Simulate(Weekly("7", 2, 30), {2026, 10, 23, 0, 0, 0, 0}, 72), 10, 25), 1);
  EXPECT_EQ(RunsOn(Simulate(Monthly("29", 2, 30), {2028, 2, 28, 0, 0, 0, 0}, 48), 2, 29), 1);
}

TEST(NextRun, DayListsAndWeekdays) {
  EXPECT_TRUE(DayListContains("2,4,6", 4));
  EXPECT_FALSE(DayListContains("2,4,6", 5));
  EXPECT_FALSE(DayListContains("12", 2));  // whole numbers only
  EXPECT_TRUE(DayListContains(" 1 , 15 ", 15));
  EXPECT_FALSE(DayListContains("", 1));
  EXPECT_FALSE(DayListContains("a,,", 0));
  EXPECT_EQ(IsoDayOfWeek(EncodeDate(2026, 3, 16)), 1);  // Monday
  EXPECT_EQ(IsoDayOfWeek(EncodeDate(2026, 3, 22)), 7);  // Sunday
  EXPECT_EQ(IsoDayOfWeek(EncodeDate(2026, 12, 17)), 4);
}

}  // namespace
}  // namespace qw
