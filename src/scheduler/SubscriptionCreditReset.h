#pragma once

#include <string>

#include "platform/DateTime.h"

namespace qw {

// Fresh allowances for the customers with a traffic (NavigationMode 2) or time
// (NavigationMode 4) subscription at the start of each period of their subscription
// (Limit of the TrafficRates or TimeRates row: 1 daily, 2 weekly from Monday, 3 monthly
// from the 1st, -n every n days after the last reset). A subscription with expiration
// is renewed only while today lies between FlatStartingDate and FlatEndDate.
//
// "Today" is the date of the program's clock, written into the statements as a literal
// (never the database server's clock), and days are compared as calendar days, so a
// last reset written with a time of day counts as that day.

// The daily run: does its work once per day (DB.LastResetCountersDate), then saves that
// date in the configuration. A failing statement is logged by ExecSQL and raised; the
// date then stays, so the next call tries the whole run again.
void ResetSubscriptionCredits();

// Periods of ResetCredits.
enum TResetPeriod : int {
  kResetDaily = 1,
  kResetWeekly = 2,
  kResetMonthly = 3,
  kResetEveryNDays = 4
};

// One period's two statements, traffic then time. Periods 1 to 3 renew what was last
// reset before limitDate; period 4 what was last reset n days or more before today.
void ResetCredits(int period, TDateTime limitDate, TDateTime today);

class TSqlDialect;
// The statement of one period for the traffic or the time subscriptions.
std::string CreditResetStatement(const TSqlDialect& dialect, bool timeSubscriptions, int period,
                                 TDateTime limitDate, TDateTime today);

}  // namespace qw
