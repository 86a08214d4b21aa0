#include "datastore/RateInForce.h"

#include <memory>
#include <string>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"

namespace qw {

namespace {

std::unique_ptr<TDbQuery> OpenQuery(const std::string& sql) {
  auto q = dmDBCommon->NewQuery(sql);
  q->Open();
  return q;
}

int32_t IntField(const TDbQuery& q, const char* name) {
  return static_cast<int32_t>(q.FieldByName(name).AsInteger());
}

// Prices and steps of info.IDRate; IDRate -1 when the rate row is missing.
void LoadRate(TInfoTariffa& info) {
  auto rate = OpenQuery("Select * From Rates Where IDRate=" + std::to_string(info.IDRate));
  if (rate->Eof()) {
    info.IDRate = -1;
    return;
  }
  info.HourlyCost = rate->FieldByName("HourlyCost").AsMoney();
  info.SMSCost = rate->FieldByName("SMSCost").AsMoney();
  info.ConnectionCharge = rate->FieldByName("ConnectionCharge").AsMoney();
  info.PrintPageCost = rate->FieldByName("PrintPageCost").AsMoney();
  bool bySteps = GetFieldBool(rate->FieldByName("TypeBySteps"));
  info.Steps.clear();
  if (bySteps) {
    auto steps = OpenQuery("Select * From RangeSteps Where IDRate=" + std::to_string(info.IDRate) +
                           " Order By UpToMinutes, IDRangeStep");
    int32_t previous = 0;
    for (; !steps->Eof(); steps->Next()) {
      TTariffaStep step;
      step.FromMinutes = previous;
      step.UpToMinutes = IntField(*steps, "UpToMinutes");
      step.Cost = steps->FieldByName("Cost").AsMoney();
      info.Steps.push_back(step);
      previous = step.UpToMinutes;
    }
  }
  info.TypeBySteps = bySteps && !info.Steps.empty();
}

// The rate of the daily plan's hour range that holds the time of day of now; the rate
// outside the ranges when none does.
int32_t RateOfHourRanges(const TDbQuery& dailyPlan, TDateTime now) {
  int32_t idRate = IntField(dailyPlan, "IDOutofStepRate");
  auto ranges = OpenQuery("Select * From DayHourRanges Where IDDailyRatePlan=" +
                          std::to_string(IntField(dailyPlan, "IDDailyRatePlan")) +
                          " Order By IDDayHourRange");
  for (; !ranges->Eof(); ranges->Next()) {
    if (HourRangeMatches(ranges->FieldByName("FromHour").AsDateTime(),
                         ranges->FieldByName("ToHour").AsDateTime(), now))
      return IntField(*ranges, "IDRate");
  }
  return idRate;
}

}  // namespace

void GetCurrentRate(int32_t idWeeklyRatePlan, TInfoTariffa& info) {
  if (idWeeklyRatePlan == 0) {
    info.IDRate = 1;
    return;
  }
  const TDateTime now = Now();
  info.IDRate = -1;
  info.Steps.clear();
  info.TypeBySteps = false;
  info.ByDayHourRanges = false;

  const std::string plan = std::to_string(idWeeklyRatePlan);
  auto weekly = OpenQuery("Select * From WeeklyRatePlans Where IDWeeklyRatePlan=" + plan);
  if (weekly->Eof()) return;
  if (GetFieldBool(weekly->FieldByName("Constant"))) {
    info.IDRate = IntField(*weekly, "IDConstantRate");
  } else {
    auto daily = OpenQuery("Select * From DailyRatePlans Where IDWeeklyRatePlan=" + plan +
                           " and DayOfWeek=" + std::to_string(IsoDayOfWeek(now)) +
                           " Order By IDDailyRatePlan");
    if (daily->Eof()) {
      info.IDRate = 0;  // no daily plan today: the columns read as null
    } else if (GetFieldBool(daily->FieldByName("Constant"))) {
      info.IDRate = IntField(*daily, "IDConstantRate");
    } else {
      info.ByDayHourRanges = true;
      info.IDRate = RateOfHourRanges(*daily, now);
    }
  }
  if (info.IDRate > 0) LoadRate(info);
}

int32_t GetCurrentVoIPRate(int32_t idVoIPWeeklyRatePlan) {
  if (idVoIPWeeklyRatePlan == 0) return 1;
  const std::string plan = std::to_string(idVoIPWeeklyRatePlan);
  auto weekly = OpenQuery("Select * From VoIPWeeklyRatePlans Where IDVoIPWeeklyRatePlan=" + plan);
  if (weekly->Eof()) return -1;
  if (GetFieldBool(weekly->FieldByName("Constant"))) return IntField(*weekly, "IDVoIPConstantRate");
  auto daily = OpenQuery("Select * From VoIPDailyRatePlans Where IDVoIPWeeklyRatePlan=" + plan +
                         " and DayOfWeek=" + std::to_string(TodayIsoDayOfWeek()) +
                         " Order By IDVoIPDailyRatePlans");
  return daily->Eof() ? -1 : IntField(*daily, "IDVoIPRate");
}

TDateTime TimeForCredit(int32_t idWeeklyRatePlan, Money credit) {
  TInfoTariffa info;
  GetCurrentRate(idWeeklyRatePlan, info);
  return CreditDuration(info, credit);
}

}  // namespace qw
