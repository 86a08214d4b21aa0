#pragma once

#include <cstdint>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"

namespace qw {

// The rate in force now (the program's clock) for a weekly plan, read from the rate
// tables on the program's database module (dmDBCommon). Each look-up runs its own
// queries and frees them before it returns; a failing query raises EDatabaseError to the
// caller, which runs the look-up inside its own guard. Callers hold ServerLock.
//
// Times of day are compared in whole seconds; an hour range whose start is after its end
// runs past midnight; when several ranges match, the first in key order wins. A rate
// that asks for steps but has none is a rate without steps, so a session never holds
// steps in force with no steps to charge.

// Fills info with the rate in force now for the plan:
//  - plan 0: IDRate 1 and nothing else changes;
//  - otherwise the steps are emptied and ByDayHourRanges and TypeBySteps cleared, then
//    IDRate is -1 when the plan does not exist or its rate row is missing, 0 when no
//    daily plan covers today (no prices loaded), else the rate whose prices and steps
//    are loaded. Prices that are not loaded keep what info held.
void GetCurrentRate(int32_t idWeeklyRatePlan, TInfoTariffa& info);

// The VoIP rate in force today for a VoIP weekly plan: 1 for plan 0, -1 when none.
int32_t GetCurrentVoIPRate(int32_t idVoIPWeeklyRatePlan);

// The time that credit buys at the plan's rate in force now (CreditDuration).
TDateTime TimeForCredit(int32_t idWeeklyRatePlan, Money credit);

}  // namespace qw
