// The rate in force read from the rate tables, on a virtual clock, on every database kind.
#include "datastore/RateInForce.h"

#include "DatabaseFixture.h"
#include "datastore/SqlDialect.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

using test::DatabaseTest;

// 14 December 2026 is a Monday.
const TDateTime kMonday = EncodeDate(2026, 12, 14);

TDateTime At(int h, int m, int s = 0) {
  return EncodeTime(h, m, s, 0);
}

using test::M;

class RateInForceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }

  void Exec(const std::string& sql) { Db().ExecSQL(sql); }

  int32_t Insert(const char* table, TDbRecord record) {
    return static_cast<int32_t>(Db().InsertRecord(table, record));
  }
  int32_t AddRate(const std::string& name, double hourly, bool bySteps = false,
                  double connection = 0) {
    TDbRecord r;
    r.Set("Name", name);
    r.Set("HourlyCost", hourly);
    r.Set("SMSCost", 0.15);
    r.Set("ConnectionCharge", connection);
    r.Set("PrintPageCost", 0.10);
    SetFieldBool(r, "TypeBySteps", bySteps);
    return Insert("Rates", r);
  }
  void AddStep(int32_t rate, int upTo, double cost) {
    TDbRecord r;
    r.Set("IDRate", rate);
    r.Set("UpToMinutes", upTo);
    r.Set("Cost", cost);
    Insert("RangeSteps", r);
  }
  int32_t AddWeekly(bool constant, int32_t constantRate) {
    TDbRecord r;
    r.Set("Name", "Plan");
    SetFieldBool(r, "Constant", constant);
    r.Set("IDConstantRate", constantRate);
    return Insert("WeeklyRatePlans", r);
  }
  int32_t AddDaily(int32_t weekly, int day, bool constant, int32_t constantRate,
                   int32_t outOfStep) {
    TDbRecord r;
    r.Set("IDWeeklyRatePlan", weekly);
    r.Set("DayOfWeek", day);
    SetFieldBool(r, "Constant", constant);
    r.Set("IDConstantRate", constantRate);
    r.Set("IDOutofStepRate", outOfStep);
    return Insert("DailyRatePlans", r);
  }
  void AddRange(int32_t daily, TDateTime from, TDateTime to, int32_t rate) {
    TDbRecord r;
    r.Set("IDDailyRatePlan", daily);
    r.Set("FromHour", TDbValue::FromDateTime(from));
    r.Set("ToHour", TDbValue::FromDateTime(to));
    r.Set("IDRate", rate);
    Insert("DayHourRanges", r);
  }

  TInfoTariffa RateAt(int32_t plan, TDateTime when) {
    clock_.Set(when);
    TInfoTariffa info;
    GetCurrentRate(plan, info);
    return info;
  }

  test::VirtualClock clock_{kMonday + At(10, 0)};
};

TEST_P(RateInForceTest, PlansThatChooseNoRate) {
  TInfoTariffa info;
  info.HourlyCost = M(9.99);
  info.TypeBySteps = true;
  info.Steps = {{0, 30, M(1)}};
  GetCurrentRate(0, info);  // plan 0: rate 1, nothing else touched
  EXPECT_EQ(info.IDRate, 1);
  EXPECT_EQ(info.HourlyCost, M(9.99));
  EXPECT_EQ(info.Steps.size(), 1u);

  GetCurrentRate(77, info);  // no such plan
  EXPECT_EQ(info.IDRate, -1);
  EXPECT_EQ(info.HourlyCost, M(9.99));  // prices not loaded keep what they held
  EXPECT_TRUE(info.Steps.empty());
  EXPECT_FALSE(info.TypeBySteps);  // never steps in force without steps

  // A plan by days with nothing for Monday: rate 0 and no prices loaded.
  int32_t rate = AddRate("Day", 3.00);
  int32_t plan = AddWeekly(false, 0);
  AddDaily(plan, 2, true, rate, 0);
  info = RateAt(plan, kMonday + At(10, 0));
  EXPECT_EQ(info.IDRate, 0);
  EXPECT_EQ(info.HourlyCost, Money());
  // ...and Tuesday's constant rate on Tuesday.
  info = RateAt(plan, kMonday + 1 + At(10, 0));
  EXPECT_EQ(info.IDRate, rate);
  EXPECT_EQ(info.HourlyCost, M(3.00));
  EXPECT_FALSE(info.ByDayHourRanges);

  // A constant plan whose rate row is gone.
  int32_t orphan = AddWeekly(true, rate + 100);
  info = RateAt(orphan, kMonday);
  EXPECT_EQ(info.IDRate, -1);
}

TEST_P(RateInForceTest, ConstantPlanLoadsPricesAndSteps) {
  int32_t rate = AddRate("Steps", 2.00, true, 0.50);
  AddStep(rate, 60, 0.80);  // written out of order: read back by end minute
  AddStep(rate, 30, 1.00);
  AddStep(rate, 120, 1.50);
  int32_t plan = AddWeekly(true, rate);
  TInfoTariffa info = RateAt(plan, kMonday + At(3, 0));
  EXPECT_EQ(info.IDRate, rate);
  EXPECT_EQ(info.HourlyCost, M(2.00));
  EXPECT_EQ(info.ConnectionCharge, M(0.50));
  EXPECT_EQ(info.SMSCost, M(0.15));
  EXPECT_EQ(info.PrintPageCost, M(0.10));
  EXPECT_TRUE(info.TypeBySteps);
  EXPECT_FALSE(info.ByDayHourRanges);
  const std::vector<TTariffaStep> expected = {
      {0, 30, M(1.00)}, {30, 60, M(0.80)}, {60, 120, M(1.50)}};
  EXPECT_EQ(info.Steps, expected);

  EXPECT_NEAR(TimeForCredit(plan, M(1.50)), 1.0 / 24, 1e-9);
  EXPECT_NEAR(TimeForCredit(plan, M(4.00)), 2.0 / 24 + 0.70 / 48, 1e-9);
  EXPECT_NEAR((TimeForCredit(plan, M(4.00)) - 2.0 / 24) * 1440, 21.0, 1e-6);

  // Steps of a day and more are days.
  int32_t days = AddRate("Days", 1.00, true);
  AddStep(days, 1440, 10.00);
  AddStep(days, 4320, 15.00);
  int32_t daysPlan = AddWeekly(true, days);
  EXPECT_NEAR(TimeForCredit(daysPlan, M(12.00)), 3.0, 1e-9);
  EXPECT_NEAR(TimeForCredit(daysPlan, M(49.00)), 3.0 + 24.0 / 24, 1e-9);
}

TEST_P(RateInForceTest, HourRangesOfTheDay) {
  int32_t morning = AddRate("Morning", 1.00);
  int32_t afternoon = AddRate("Afternoon", 2.00);
  int32_t night = AddRate("Night", 0.50);
  int32_t outside = AddRate("Outside", 4.00);
  int32_t plan = AddWeekly(false, 0);
  int32_t monday = AddDaily(plan, 1, false, 0, outside);
  AddRange(monday, At(8, 0), At(12, 0), morning);
  AddRange(monday, At(12, 0), At(20, 0), afternoon);
  AddRange(monday, At(22, 0), At(6, 0), night);
  struct Case {
    TDateTime time;
    int32_t rate;
  } cases[] = {
      {At(12, 0), morning},  // both ranges hold 12:00: the first one wins
      {At(12, 0, 1), afternoon}, {At(8, 0), morning},    {At(7, 59, 59), outside},
      {At(20, 0), afternoon},    {At(21, 0), outside},                  // no range covers 21:00
      {At(22, 0), night},        {At(23, 30), night},    {0.0, night},  // midnight
      {At(6, 0), night},         {At(6, 0, 1), outside},
  };
  for (const Case& c : cases) {
    TInfoTariffa info = RateAt(plan, kMonday + c.time);
    EXPECT_EQ(info.IDRate, c.rate) << SecondsOfDay(c.time);
    EXPECT_TRUE(info.ByDayHourRanges);
  }
  EXPECT_EQ(RateAt(plan, kMonday + At(12, 0)).HourlyCost, M(1.00));
  EXPECT_EQ(RateAt(plan, kMonday + At(21, 0)).HourlyCost, M(4.00));
  // The night range reaches into Tuesday only through Tuesday's own plan: none here.
  EXPECT_EQ(RateAt(plan, kMonday + 1 + At(1, 0)).IDRate, 0);
}

TEST_P(RateInForceTest, ReReadNeverLeavesStepsInForceWithoutSteps) {
  int32_t stepped = AddRate("Steps", 2.00, true);
  AddStep(stepped, 30, 1.00);
  int32_t hollow = AddRate("Steps without steps", 3.00, true);  // asks for steps, has none
  int32_t plan = AddWeekly(false, 0);
  int32_t monday = AddDaily(plan, 1, false, 0, hollow);
  AddRange(monday, At(8, 0), At(12, 0), stepped);
  AddRange(monday, At(13, 0), At(14, 0), hollow + 100);  // a rate that is gone

  TInfoTariffa info = RateAt(plan, kMonday + At(9, 0));
  EXPECT_TRUE(info.TypeBySteps);
  ASSERT_EQ(info.Steps.size(), 1u);

  // The charging pass looks again later in the day.
  clock_.Set(kMonday + At(12, 30));
  GetCurrentRate(plan, info);
  EXPECT_EQ(info.IDRate, hollow);
  EXPECT_EQ(info.HourlyCost, M(3.00));
  EXPECT_FALSE(info.TypeBySteps);
  EXPECT_TRUE(info.Steps.empty());

  info = RateAt(plan, kMonday + At(9, 0));
  clock_.Set(kMonday + At(13, 30));
  GetCurrentRate(plan, info);
  EXPECT_EQ(info.IDRate, -1);
  EXPECT_EQ(info.HourlyCost, M(2.00));  // kept
  EXPECT_FALSE(info.TypeBySteps);
  EXPECT_TRUE(info.Steps.empty());
}

TEST_P(RateInForceTest, ZeroPriceBuysTheWholeDay) {
  int32_t free = AddRate("Free", 0);
  int32_t plan = AddWeekly(true, free);
  EXPECT_DOUBLE_EQ(TimeForCredit(plan, M(5.00)), kFreeCreditTime);
  EXPECT_DOUBLE_EQ(TimeForCredit(plan, Money()), 0);
  EXPECT_DOUBLE_EQ(TimeForCredit(0, M(5.00)), kFreeCreditTime);  // plan 0 has no prices
  EXPECT_DOUBLE_EQ(TimeForCredit(plan + 50, M(5.00)), 0);        // no rate in force
}

TEST_P(RateInForceTest, VoIPPlans) {
  auto weekly = [&](bool constant, int32_t rate) {
    TDbRecord r;
    r.Set("Name", "VoIP");
    SetFieldBool(r, "Constant", constant);
    r.Set("IDVoIPConstantRate", rate);
    return Insert("VoIPWeeklyRatePlans", r);
  };
  auto daily = [&](int32_t plan, int day, int32_t rate) {
    TDbRecord r;
    r.Set("IDVoIPWeeklyRatePlan", plan);
    r.Set("DayOfWeek", day);
    r.Set("IDVoIPRate", rate);
    Insert("VoIPDailyRatePlans", r);
  };
  int32_t constant = weekly(true, 12);
  int32_t byDay = weekly(false, 99);
  daily(byDay, 1, 21);
  daily(byDay, 7, 27);

  clock_.Set(kMonday + At(23, 59, 59));
  EXPECT_EQ(GetCurrentVoIPRate(0), 1);
  EXPECT_EQ(GetCurrentVoIPRate(constant), 12);
  EXPECT_EQ(GetCurrentVoIPRate(byDay), 21);
  EXPECT_EQ(GetCurrentVoIPRate(byDay + 10), -1);
  clock_.Set(kMonday + 1);  // Tuesday: no daily plan
  EXPECT_EQ(GetCurrentVoIPRate(byDay), -1);
  clock_.Set(kMonday + 6 + At(12, 0));  // Sunday
  EXPECT_EQ(GetCurrentVoIPRate(byDay), 27);
}

TEST_P(RateInForceTest, AFailingQueryReachesTheCaller) {
  Db().CloseConnection();
  TInfoTariffa info;
  EXPECT_THROW(GetCurrentRate(5, info), EDatabaseError);
  EXPECT_THROW(GetCurrentVoIPRate(5), EDatabaseError);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RateInForceTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         test::KindName);

}  // namespace
}  // namespace qw
