#pragma once

#include <cstdint>
#include <string>

#include "CommonQuaywise/Money.h"

namespace qw {

class TSocketsManager;

// The messages of the print-job engines (this server's own and the print monitors of
// the suite; the peer gate lets them in from loopback or a print monitor's connection):
// 17, whose session runs on a host, and 18, the charging of a printed job to its
// customer (a Prints row, his balance and his open session's credit). Each runs under
// ServerLock and answers on its connection.
void RegisterPrintJobMessages(TSocketsManager& server);

// The price of one page for a customer of that navigation mode and weekly plan on a
// printer: the rate in force of the plan, its single printing price or the printer's own
// (0 without a row for the printer); 0 for modes other than credit (0 and 1) and for a
// plan without a rate. Raises on a database failure.
Money PagePrintPrice(int32_t navigationMode, int32_t idWeeklyRatePlan, const std::string& printer,
                     bool colour);

}  // namespace qw
