#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"

namespace qw {

class TdmDBCommon;

// What the shop sells and the payment notifications hand over, as the database holds it:
// the prices always come from here, never from a form or a notification.

// Navigation modes a customer pays for.
inline constexpr int32_t kModePrepaid = 1;
inline constexpr int32_t kModeTraffic = 2;
inline constexpr int32_t kModeFlat = 3;
inline constexpr int32_t kModeTime = 4;

// A ticket's payment form keeps it for others this long.
inline constexpr int32_t kReservationMinutes = 30;
inline constexpr int32_t kMinutesPerWeek = 10080;

// The minute of the week, Monday 00:00 being 0.
int32_t MinuteOfWeek(TDateTime time);
// Whether a ticket's reservation mark (a minute of the week, as text) still holds it: made
// less than 30 minutes ago, counted round the week's end. A mark that is no minute holds
// nothing.
bool ReservationHeld(std::string_view note, TDateTime now);

// A decimal amount of digits with at most maxDecimals after the decimal point ("."; also
// "," when commaToo); nullopt for anything else (signs, blanks, exponents, empty).
std::optional<Money> ParseAmount(std::string_view text, int maxDecimals, bool commaToo);
// Two decimals with ".", as the payment form and the provider write amounts.
std::string AmountText(Money amount);

// A package of the traffic, flat or time table.
struct TPackage {
  int32_t Id = 0;
  int32_t Mode = 0;
  int32_t Plan = 0;  // IDWeeklyRatePlan
  std::string Description;
  Money Cost;
  int32_t Allowance = 0;  // Mb, Days or Minutes
  int32_t Duration = 0;   // days the package lasts (0: no expiry); a flat period's Days
  bool ForSale = false;
};
// The package table of a mode (2, 3, 4), its key and its allowance column; nullptr for
// other modes.
const char* PackageTable(int32_t mode);
const char* PackageKey(int32_t mode);
const char* PackageAllowance(int32_t mode);
// The package of a mode's table by its key; caller holds ServerLock (the database's
// connection is used under it).
std::optional<TPackage> FindPackage(TdmDBCommon& db, int32_t mode, int32_t id);

// A prepaid ticket (Users row of UserType 1).
struct TTicket {
  int32_t IDUser = 0;
  std::string Login;
  int32_t Mode = 0;
  int32_t Plan = 0;
  int32_t Subscription = 0;
  Money Balance;
  bool Sold = false;
  std::string Note;
};
// The ticket with that code; caller holds ServerLock.
std::optional<TTicket> FindTicket(TdmDBCommon& db, const std::string& code);
// What a ticket costs: its balance (mode 1) or its package's cost (modes 2 and 4); caller
// holds ServerLock.
std::optional<Money> TicketPrice(TdmDBCommon& db, const TTicket& ticket);

// An account as the shop and the payments see it: its Users row (any UserType) by login.
struct TAccount {
  int32_t IDUser = 0;
  std::string Login;
  std::string Mac;
  int32_t Plan = 0;  // IDWIFIWeeklyRatePlan
  int32_t Mode = 0;  // NavigationMode
  int32_t Subscription = 0;
  bool SubscriptionExpires = false;
  int64_t AvailableKB = 0;
  TDateTime AvailableTime = 0;  // days
  TDateTime FlatStart = 0;
  TDateTime FlatEnd = 0;
};
// The account with that login (letter case ignored); caller holds ServerLock.
std::optional<TAccount> FindAccount(TdmDBCommon& db, const std::string& login);
// Whether the account's own way of paying still runs, so that money paid for it is only
// added to its balance: post-paid and free accounts, and a traffic, flat or time
// allowance that is not used up (time or traffic left) and not over (the subscription's
// or flat period's end is still to come).
bool AllowanceRunning(const TAccount& account, TDateTime now);

}  // namespace qw
