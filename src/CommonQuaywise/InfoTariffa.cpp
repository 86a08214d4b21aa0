#include "CommonQuaywise/InfoTariffa.h"

#include <cmath>

namespace qw {

namespace {

constexpr int64_t kSecondsPerDayInt = 86400;

}  // namespace

int32_t IsoDayOfWeek(TDateTime value) {
  int32_t sundayFirst = DayOfWeek(value) - 1;  // Sunday 0 ... Saturday 6
  return sundayFirst == 0 ? 7 : sundayFirst;
}

int32_t TodayIsoDayOfWeek() {
  return IsoDayOfWeek(Date());
}

TDateTime MinutesToDuration(int64_t minutes) {
  return static_cast<double>(minutes) / 1440.0;
}

int32_t SecondsOfDay(TDateTime value) {
  int64_t ms = std::llround(TimePart(value) * kMillisecondsPerDay);
  return static_cast<int32_t>((ms / 1000) % kSecondsPerDayInt);
}

bool HourRangeMatches(TDateTime from, TDateTime to, TDateTime now) {
  int32_t f = SecondsOfDay(from), t = SecondsOfDay(to), n = SecondsOfDay(now);
  if (f <= t) return f <= n && n <= t;
  return n >= f || n <= t;  // across midnight
}

TDateTime HoursForCredit(Money credit, Money hourlyCost) {
  if (hourlyCost <= Money()) return kFreeCreditTime;
  return static_cast<double>(credit.Units()) / (24.0 * static_cast<double>(hourlyCost.Units()));
}

TDateTime CreditDuration(const TInfoTariffa& rate, Money credit) {
  if (rate.IDRate < 0) return 0;
  if (!rate.TypeBySteps || rate.Steps.empty()) {
    Money net = credit - rate.ConnectionCharge;
    return net > Money() ? HoursForCredit(net, rate.HourlyCost) : 0;
  }
  if (credit <= Money()) return 0;
  size_t i = 0;
  while (credit > Money() && i < rate.Steps.size()) credit -= rate.Steps[i++].Cost;
  // i >= 1 here: the credit was above 0 and there is a step.
  TDateTime reached = MinutesToDuration(rate.Steps[i - 1].UpToMinutes);
  if (credit <= Money()) return reached;
  return reached + HoursForCredit(credit, rate.HourlyCost);
}

}  // namespace qw
