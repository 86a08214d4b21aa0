#include "portal/ShopOrders.h"

#include <cstdio>

#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"

namespace qw {

int32_t MinuteOfWeek(TDateTime time) {
  const CivilDateTime c = DecodeDateTime(time);
  const int mondayFirst = (DayOfWeek(time) + 5) % 7;  // Sunday 1 .. Saturday 7 -> Monday 0
  return mondayFirst * 1440 + c.hour * 60 + c.minute;
}

bool ReservationHeld(std::string_view note, TDateTime now) {
  if (note.empty() || note.size() > 6) return false;
  int32_t mark = 0;
  for (char c : note) {
    if (c < '0' || c > '9') return false;
    mark = mark * 10 + (c - '0');
  }
  const int32_t age =
      ((MinuteOfWeek(now) - mark) % kMinutesPerWeek + kMinutesPerWeek) % kMinutesPerWeek;
  return age < kReservationMinutes;
}

std::optional<Money> ParseAmount(std::string_view text, int maxDecimals, bool commaToo) {
  int64_t units = 0;
  int decimals = -1;  // -1: before the decimal point
  int digits = 0;
  for (char c : text) {
    if (c == '.' || (commaToo && c == ',')) {
      if (decimals >= 0) return std::nullopt;
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (decimals >= 0 && ++decimals > maxDecimals) return std::nullopt;
    if (++digits > 12) return std::nullopt;
    units = units * 10 + (c - '0');
  }
  if (digits == 0) return std::nullopt;
  for (int d = decimals < 0 ? 0 : decimals; d < 4; ++d) units *= 10;
  return Money::FromUnits(units);
}

std::string AmountText(Money amount) {
  const int64_t cents = amount.ToCents();
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>((cents < 0 ? -cents : cents) / 100),
                static_cast<long long>((cents < 0 ? -cents : cents) % 100));
  return text;
}

const char* PackageTable(int32_t mode) {
  switch (mode) {
    case kModeTraffic:
      return "TrafficRates";
    case kModeFlat:
      return "FlatRates";
    case kModeTime:
      return "TimeRates";
    default:
      return nullptr;
  }
}

const char* PackageKey(int32_t mode) {
  switch (mode) {
    case kModeTraffic:
      return "IDTrafficRate";
    case kModeFlat:
      return "IDFlatRate";
    case kModeTime:
      return "IDTimeRate";
    default:
      return nullptr;
  }
}

const char* PackageAllowance(int32_t mode) {
  switch (mode) {
    case kModeTraffic:
      return "Mb";
    case kModeFlat:
      return "Days";
    case kModeTime:
      return "Minutes";
    default:
      return nullptr;
  }
}

std::optional<TPackage> FindPackage(TdmDBCommon& db, int32_t mode, int32_t id) {
  const char* table = PackageTable(mode);
  if (!table || id <= 0) return std::nullopt;
  const std::string allowance = PackageAllowance(mode);
  const std::string duration = mode == kModeFlat ? "Days" : "Duration";
  auto q = db.NewQuery("Select IDWeeklyRatePlan, Description, Cost, " + allowance + " As Amount, " +
                           duration + " As Lasts, AllowSale From " + table + " Where " +
                           PackageKey(mode) + "=?",
                       {id});
  q->Open();
  if (q->Eof()) return std::nullopt;
  TPackage p;
  p.Id = id;
  p.Mode = mode;
  p.Plan = static_cast<int32_t>(q->FieldByName("IDWeeklyRatePlan").AsInteger());
  p.Description = q->FieldByName("Description").AsString();
  p.Cost = q->FieldByName("Cost").AsMoney();
  p.Allowance = static_cast<int32_t>(q->FieldByName("Amount").AsInteger());
  p.Duration = static_cast<int32_t>(q->FieldByName("Lasts").AsInteger());
  p.ForSale = q->FieldByName("AllowSale").AsInteger() != 0;
  return p;
}

std::optional<TTicket> FindTicket(TdmDBCommon& db, const std::string& code) {
  if (code.empty()) return std::nullopt;
  auto q = db.NewQuery(
      "Select IDUser, Login, NavigationMode, IDWIFIWeeklyRatePlan, IDCurrentSubscription, "
      "Balance, Sold, Note From Users Where Login=? And UserType=1",
      {code});
  q->Open();
  if (q->Eof()) return std::nullopt;
  TTicket t;
  t.IDUser = static_cast<int32_t>(q->FieldByName("IDUser").AsInteger());
  t.Login = q->FieldByName("Login").AsString();
  t.Mode = static_cast<int32_t>(q->FieldByName("NavigationMode").AsInteger());
  t.Plan = static_cast<int32_t>(q->FieldByName("IDWIFIWeeklyRatePlan").AsInteger());
  t.Subscription = static_cast<int32_t>(q->FieldByName("IDCurrentSubscription").AsInteger());
  t.Balance = q->FieldByName("Balance").AsMoney();
  t.Sold = q->FieldByName("Sold").AsInteger() != 0;
  t.Note = q->FieldByName("Note").AsString();
  return t;
}

std::optional<Money> TicketPrice(TdmDBCommon& db, const TTicket& ticket) {
  if (ticket.Mode == kModePrepaid) return ticket.Balance;
  if (ticket.Mode != kModeTraffic && ticket.Mode != kModeTime) return std::nullopt;
  auto package = FindPackage(db, ticket.Mode, ticket.Subscription);
  if (!package) return std::nullopt;
  return package->Cost;
}

std::optional<TAccount> FindAccount(TdmDBCommon& db, const std::string& login) {
  if (login.empty()) return std::nullopt;
  auto q = db.NewQuery(
      "Select IDUser, Login, MACAddress, IDWIFIWeeklyRatePlan, NavigationMode, "
      "IDCurrentSubscription, SubscriptionWithExpiration, AvailableKB, AvailableTime, "
      "FlatStartingDate, FlatEndDate From Users Where Login=? Order By IDUser",
      {login});
  q->Open();
  if (q->Eof()) return std::nullopt;
  auto number = [&](const char* column) {
    const TDbValue& v = q->FieldByName(column);
    return v.IsNull() ? int64_t{0} : v.AsInteger();
  };
  auto date = [&](const char* column) {
    const TDbValue& v = q->FieldByName(column);
    return v.IsNull() ? TDateTime{0} : v.AsDateTime();
  };
  TAccount a;
  a.IDUser = static_cast<int32_t>(number("IDUser"));
  a.Login = q->FieldByName("Login").AsString();
  a.Mac = q->FieldByName("MACAddress").IsNull() ? std::string()
                                                : q->FieldByName("MACAddress").AsString();
  a.Plan = static_cast<int32_t>(number("IDWIFIWeeklyRatePlan"));
  a.Mode = static_cast<int32_t>(number("NavigationMode"));
  a.Subscription = static_cast<int32_t>(number("IDCurrentSubscription"));
  a.SubscriptionExpires = number("SubscriptionWithExpiration") != 0;
  a.AvailableKB = number("AvailableKB");
  a.AvailableTime = date("AvailableTime");
  a.FlatStart = date("FlatStartingDate");
  a.FlatEnd = date("FlatEndDate");
  return a;
}

bool AllowanceRunning(const TAccount& a, TDateTime now) {
  constexpr TDateTime kLeastTime = 0.1 / 86400;  // what the login asks of a time allowance
  const bool beforeEnd = now <= a.FlatEnd;
  const bool unexpired = a.Subscription == 0 || !a.SubscriptionExpires || beforeEnd;
  switch (a.Mode) {
    case kModeTraffic:
      return a.AvailableKB > 0 && unexpired;
    case kModeFlat:
      return beforeEnd;
    case kModeTime:
      return a.AvailableTime > kLeastTime && unexpired;
    case kModePrepaid:
      return false;
    default:
      return true;  // post-paid and free accounts are no allowance a payment ends
  }
}

}  // namespace qw
