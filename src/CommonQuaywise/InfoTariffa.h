#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"

namespace qw {

// The rate in force for a weekly plan at a moment, as the rate tables give it (the
// look-ups that fill it are datastore/RateInForce.h). Amounts are exact money; durations
// are day fractions of TDateTime, and a length in minutes may be longer than a day.

// One price step of a rate: minutes counted from the session start.
struct TTariffaStep {
  int32_t FromMinutes = 0;  // end minute of the previous step, 0 for the first
  int32_t UpToMinutes = 0;  // elapsed minutes at which the step ends
  Money Cost;               // the price of the whole step
  bool operator==(const TTariffaStep&) const = default;
};

struct TInfoTariffa {
  // The rate in force: -1 none found, 0 a day without a daily plan, 1 for plan 0.
  int32_t IDRate = 0;
  Money HourlyCost;
  Money PrintPageCost;
  Money ConnectionCharge;
  Money SMSCost;
  // Chosen from the hour ranges of a daily plan: it may change with the time of day.
  bool ByDayHourRanges = false;
  // Priced by steps. Never true while Steps is empty.
  bool TypeBySteps = false;
  std::vector<TTariffaStep> Steps;  // ascending end minutes
};

// The price of a VoIP call for the dialled number; the call routing fills it.
struct TInfoTariffaVoIP {
  Money MinutCost;           // per minute
  Money StepCost;            // per step when RateType
  Money ResponseCharge;      // when the call is answered
  bool RateType = false;     // priced by steps of StepDuration seconds
  int32_t StepDuration = 0;  // seconds
  std::string ZoneCode;
  std::string ZoneName;
};

// The carrier that routes a call (filled by the call routing).
struct TVoipProvider {
  int32_t IDVoIPCarrier = 0;
  int32_t Port = 0;
  std::string Name;
  std::string Address;
  std::string UserName;
  std::string Password;
  bool Default = false;
  Money ResponseCharge;  // the carrier's charge for a connected call
  Money MinutCost;       // the carrier's price per minute
};

// What a credit buys when the hourly price is 0: the most a day's clock can show.
inline constexpr TDateTime kFreeCreditTime = (23.0 * 60 + 59) / 1440.0;

// Monday 1 ... Sunday 7 (the DayOfWeek columns), of a date and of today's date.
int32_t IsoDayOfWeek(TDateTime value);
int32_t TodayIsoDayOfWeek();

// A number of minutes as a duration in days; any length, a day or more included.
TDateTime MinutesToDuration(int64_t minutes);

// The time of day of a date-time in whole seconds (0..86399); the date part is ignored.
// Milliseconds are rounded first, so 08:00 kept as a day fraction reads 28800.
int32_t SecondsOfDay(TDateTime value);

// Whether the time of day of now lies in the hour range from..to, both ends included,
// compared in whole seconds. A range whose start is after its end crosses midnight.
bool HourRangeMatches(TDateTime from, TDateTime to, TDateTime now);

// What credit buys at an hourly price: credit / (24 x price) days; kFreeCreditTime when
// the price is 0 or less (nothing divides by it).
TDateTime HoursForCredit(Money credit, Money hourlyCost);

// The time a credit buys at a rate (TimeForCredit once the rate is looked up).
// Without steps: the credit less the connection charge at the hourly price; nothing when
// that is not above 0. With steps: the end of the step in which the credit runs out, or,
// when it outlasts them all, the last step's end plus the rest at the hourly price.
// A credit of 0 or less buys nothing; a rate with no rate in force (IDRate < 0) neither.
TDateTime CreditDuration(const TInfoTariffa& rate, Money credit);

}  // namespace qw
