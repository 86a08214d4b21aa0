#include "scheduler/SubscriptionCreditReset.h"

#include <string>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"

namespace qw {

namespace {

struct SubscriptionKind {
  int navigationMode;
  const char* rateTable;
  const char* rateKey;
};

constexpr SubscriptionKind kTraffic{2, "TrafficRates", "IDTrafficRate"};
constexpr SubscriptionKind kTime{4, "TimeRates", "IDTimeRate"};

std::string Allowance(const TSqlDialect& d, const SubscriptionKind& kind) {
  if (kind.navigationMode == kTraffic.navigationMode) return "AvailableKB=TrafficRates.Mb*1024";
  return "AvailableTime=" + d.MinutesAsTime("TimeRates.Minutes");
}

}  // namespace

std::string CreditResetStatement(const TSqlDialect& d, bool timeSubscriptions, int period,
                                 TDateTime limitDate, TDateTime today) {
  const SubscriptionKind& kind = timeSubscriptions ? kTime : kTraffic;
  const std::string rates = kind.rateTable;
  const std::string limit = rates + "." + d.QuoteSQLName("Limit");
  const std::string todayLiteral = d.DateToSQL(today);
  std::string periodCondition, dueCondition;
  if (period == kResetEveryNDays) {
    periodCondition = limit + "<0";
    dueCondition = d.DatePlusDays("Users.LastCreditDateReset", "-" + limit) + "<=" + todayLiteral;
  } else {
    periodCondition = limit + "=" + std::to_string(period);
    dueCondition = "Users.LastCreditDateReset<" + d.DateToSQL(limitDate);
  }
  // Inclusive on both days, whatever time of day the two dates carry.
  const std::string inPeriod = "(Users.SubscriptionWithExpiration=0 OR (Users.FlatStartingDate<" +
                               d.DateToSQL(today + 1) + " AND Users.FlatEndDate>=" + todayLiteral +
                               "))";
  const std::string where =
      "Users.NavigationMode=" + std::to_string(kind.navigationMode) +
      " AND Users.IDCurrentSubscription>0 AND Users.IDCurrentSubscription=" + rates + "." +
      kind.rateKey + " AND " + periodCondition + " AND " + dueCondition + " AND " + inPeriod;
  return d.UpdateFrom("Users", rates, Allowance(d, kind) + ", LastCreditDateReset=" + todayLiteral,
                      where);
}

void ResetCredits(int period, TDateTime limitDate, TDateTime today) {
  const TSqlDialect d = dmDBCommon->Dialect();
  dmDBCommon->ExecSQL(CreditResetStatement(d, false, period, limitDate, today));
  dmDBCommon->ExecSQL(CreditResetStatement(d, true, period, limitDate, today));
}

void ResetSubscriptionCredits() {
  // The configuration is changed and saved under the lock, like every change of it.
  ServerLockGuard lock(ServerLock());
  const TDateTime today = Date();
  TServerConfig& config = *ServerConfig;
  if (today <= DatePart(config.DB.LastResetCountersDate)) return;
  const CivilDateTime c = DecodeDateTime(today);
  const TDateTime monthStart = EncodeDate(c.year, c.month, 1);
  const TDateTime weekStart = today - (IsoDayOfWeek(today) - 1);
  ResetCredits(kResetDaily, today, today);
  ResetCredits(kResetWeekly, weekStart, today);
  ResetCredits(kResetMonthly, monthStart, today);
  ResetCredits(kResetEveryNDays, 0, today);
  config.DB.LastResetCountersDate = today;
  config.Save();
}

}  // namespace qw
