#include "datastore/RateInForce.h"

#include <memory>
#include <string>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"

namespace qw {

namespace {

// The look-ups run at every charge of every session: bound, so each text is prepared once.
std::unique_ptr<TDbQuery> OpenQuery(const std::string& sql, TDbParams params) {
  auto q = dmDBCommon->NewQuery(sql, std::move(params));
  q->Open();
  return q;
}

int32_t IntField(const TDbQuery& q, const char* name) {
  return static_cast<int32_t>(q.FieldByName(name).AsInteger());
}

// Prices and steps of info.IDRate; IDRate -1 when the rate row is missing.
void LoadRate(TInfoTariffa& info) {
  auto rate = OpenQuery("Select * From Rates Where IDRate=?", {info.IDRate});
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
    auto steps = OpenQuery(
        "Select * From RangeSteps Where IDRate=? Order By UpToMinutes, IDRangeStep", {info.IDRate});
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
  auto ranges =
      OpenQuery("Select * From DayHourRanges Where IDDailyRatePlan=? Order By IDDayHourRange",
                {IntField(dailyPlan, "IDDailyRatePlan")});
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

  auto weekly =
      OpenQuery("Select * From WeeklyRatePlans Where IDWeeklyRatePlan=?", {idWeeklyRatePlan});
  if (weekly->Eof()) return;
  if (GetFieldBool(weekly->FieldByName("Constant"))) {
    info.IDRate = IntField(*weekly, "IDConstantRate");
  } else {
    auto daily = OpenQuery(
        "Select * From DailyRatePlans Where IDWeeklyRatePlan=? and DayOfWeek=? Order By "
        "IDDailyRatePlan",
        {idWeeklyRatePlan, IsoDayOfWeek(now)});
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
  auto weekly = OpenQuery("Select * From VoIPWeeklyRatePlans Where IDVoIPWeeklyRatePlan=?",
                          {idVoIPWeeklyRatePlan});
  if (weekly->Eof()) return -1;
  if (GetFieldBool(weekly->FieldByName("Constant"))) return IntField(*weekly, "IDVoIPConstantRate");
  auto daily = OpenQuery(
      "Select * From VoIPDailyRatePlans Where IDVoIPWeeklyRatePlan=? and DayOfWeek=? Order By "
      "IDVoIPDailyRatePlans",
      {idVoIPWeeklyRatePlan, TodayIsoDayOfWeek()});
  return daily->Eof() ? -1 : IntField(*daily, "IDVoIPRate");
}

TDateTime TimeForCredit(int32_t idWeeklyRatePlan, Money credit) {
  TInfoTariffa info;
  GetCurrentRate(idWeeklyRatePlan, info);
  return CreditDuration(info, credit);
}

}  // namespace qw
