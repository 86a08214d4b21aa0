// Weekday numbers, hour ranges and what a credit buys at a rate.
#include "CommonQuaywise/InfoTariffa.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/HtmlText.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

TDateTime At(int h, int m, int s = 0) {
  return EncodeTime(h, m, s, 0);
}

using test::M;

TEST(InfoTariffa, IsoWeekdaysRunFromMondayToSunday) {
  // 14 December 2026 is a Monday.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(IsoDayOfWeek(EncodeDate(2026, 12, 14) + i + 0.75), i + 1) << i;
  test::VirtualClock clock(EncodeDate(2026, 12, 20) + 0.999);  // Sunday, 23:58
  EXPECT_EQ(TodayIsoDayOfWeek(), 7);
  clock.Set(EncodeDate(2026, 12, 21));  // midnight: Monday
  EXPECT_EQ(TodayIsoDayOfWeek(), 1);
}

TEST(InfoTariffa, TimesOfDayCompareInWholeSeconds) {
  EXPECT_EQ(SecondsOfDay(At(8, 0)), 8 * 3600);  // 1/3 of a day does not read 07:59:59
  EXPECT_EQ(SecondsOfDay(EncodeDate(2026, 12, 17) + At(12, 0)), 12 * 3600);
  EXPECT_EQ(SecondsOfDay(At(23, 59, 59) + 0.9 / kSecondsPerDay), 86399);
  EXPECT_EQ(SecondsOfDay(1.0), 0);  // a whole day is midnight

  struct Case {
    TDateTime from, to, now;
    bool matches;
  } cases[] = {
      {At(8, 0), At(12, 0), At(12, 0), true},  // both ends included
      {At(8, 0), At(12, 0), At(8, 0), true},
      {At(8, 0), At(12, 0), At(12, 0, 1), false},
      {At(8, 0), At(12, 0), At(7, 59, 59), false},
      {At(12, 0), At(20, 0), At(12, 0), true},
      // A night range runs past midnight.
      {At(22, 0), At(6, 0), At(22, 0), true},
      {At(22, 0), At(6, 0), At(23, 30), true},
      {At(22, 0), At(6, 0), 0.0, true},  // midnight
      {At(22, 0), At(6, 0), At(6, 0), true},
      {At(22, 0), At(6, 0), At(6, 0, 1), false},
      {At(22, 0), At(6, 0), At(21, 59, 59), false},
      {At(22, 0), At(6, 0), At(12, 0), false},
      // An end kept as a whole day (24:00) is midnight: 20:00 to the end of the day.
      {At(20, 0), 1.0, At(23, 59, 59), true},
      {At(20, 0), 1.0, At(19, 59, 59), false},
      // The date of a stored hour is not looked at.
      {EncodeDate(2026, 1, 1) + At(9, 0), At(10, 0), EncodeDate(2026, 12, 17) + At(9, 30), true},
      {0.0, At(23, 59, 59), At(0, 0), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HourRangeMatches(c.from, c.to, c.now), c.matches)
        << SecondsOfDay(c.from) << "-" << SecondsOfDay(c.to) << " at " << SecondsOfDay(c.now);
}

TInfoTariffa StepRate(std::initializer_list<std::pair<int, double>> steps, double hourly) {
  TInfoTariffa rate;
  rate.IDRate = 3;
  rate.HourlyCost = M(hourly);
  rate.TypeBySteps = true;
  int32_t previous = 0;
  for (auto [upTo, cost] : steps) {
    rate.Steps.push_back({previous, upTo, M(cost)});
    previous = upTo;
  }
  return rate;
}

TInfoTariffa HourlyRate(double hourly, double connectionCharge) {
  TInfoTariffa rate;
  rate.IDRate = 2;
  rate.HourlyCost = M(hourly);
  rate.ConnectionCharge = M(connectionCharge);
  return rate;
}

TEST(InfoTariffa, CreditDuration) {
  const TInfoTariffa steps = StepRate({{30, 1.00}, {60, 0.80}, {120, 1.50}}, 2.00);
  const TInfoTariffa longSteps = StepRate({{1440, 5.00}, {2880, 4.00}, {4320, 3.00}}, 0.50);
  const TInfoTariffa freeAfterSteps = StepRate({{30, 1.00}}, 0);
  TInfoTariffa none = HourlyRate(2.00, 0);
  none.IDRate = -1;
  struct Case {
    const char* what;
    TInfoTariffa rate;
    double credit;
    TDateTime expected;
  } cases[] = {
      {"runs out in the second step", steps, 1.50, 1.0 / 24},
      {"runs out exactly at the end of the first step", steps, 1.00, 30.0 / 1440},
      {"outlasts the steps", steps, 4.00, 2.0 / 24 + 0.70 / 48},
      {"a cent", steps, 0.01, 30.0 / 1440},
      {"no credit", steps, 0, 0},
      {"a debt", steps, -3, 0},
      {"steps of a day and more", longSteps, 6.00, 2.0},
      {"beyond three days", longSteps, 12.50, 3.0 + 0.50 / 12},
      {"free once the steps are paid", freeAfterSteps, 2.00, 30.0 / 1440 + kFreeCreditTime},
      {"hourly", HourlyRate(2.00, 0), 1.00, 0.5 / 24},
      {"the connection charge first", HourlyRate(2.00, 0.50), 1.50, 0.5 / 24},
      {"less than the connection charge", HourlyRate(2.00, 0.50), 0.40, 0},
      {"a zero price never divides", HourlyRate(0, 0), 1.00, kFreeCreditTime},
      {"a zero price and no credit", HourlyRate(0, 0), 0, 0},
      {"no rate in force", none, 5.00, 0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(CreditDuration(c.rate, M(c.credit)), c.expected, 1e-9) << c.what;
}

TEST(InfoTariffa, MinutesBeyondADayAreDays) {
  EXPECT_DOUBLE_EQ(MinutesToDuration(1440), 1.0);
  EXPECT_DOUBLE_EQ(MinutesToDuration(2160), 1.5);
  EXPECT_DOUBLE_EQ(MinutesToDuration(90), 1.5 / 24);
  EXPECT_DOUBLE_EQ(HoursForCredit(M(48), M(1)), 2.0);
  EXPECT_DOUBLE_EQ(HoursForCredit(M(5), Money()), kFreeCreditTime);
  EXPECT_DOUBLE_EQ(HoursForCredit(M(5), M(-1)), kFreeCreditTime);
}

TEST(HtmlText, EscapesWhatEndsATextOrAnAttribute) {
  EXPECT_EQ(HtmlEscape("O'Brien & \"Sons\" <b>"), "O&#39;Brien &amp; &quot;Sons&quot; &lt;b&gt;");
  EXPECT_EQ(HtmlEscape("Citt\xE0 Via Roma 1"), "Citt\xE0 Via Roma 1");
  EXPECT_EQ(HtmlEscape(""), "");
}

}  // namespace
}  // namespace qw
