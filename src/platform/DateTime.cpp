#include "platform/DateTime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qw {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}

std::atomic<Clock*> installedClock{nullptr};

}  // namespace

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

TDateTime EncodeDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    throw std::invalid_argument("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDays);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw std::invalid_argument("Invalid argument to time encode");
  return ((hour * 3600.0 + minute * 60.0 + second) * 1000.0 + millisecond) / kMillisecondsPerDay;
}

TDateTime EncodeDateTime(const CivilDateTime& c) {
  double date = EncodeDate(c.year, c.month, c.day);
  double time = EncodeTime(c.hour, c.minute, c.second, c.millisecond);
  return date < 0 ? date - time : date + time;
}

bool TryEncodeDateTime(const CivilDateTime& c, TDateTime& out) {
  try {
    out = EncodeDateTime(c);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

double DatePart(TDateTime value) {
  return std::trunc(value);
}

double TimePart(TDateTime value) {
  return std::fabs(value - std::trunc(value));
}

CivilDateTime DecodeDateTime(TDateTime value) {
  // Work in whole milliseconds, rounded, so that 0.5 ms errors of the double vanish.
  double days = std::trunc(value);
  int64_t ms = std::llround(TimePart(value) * kMillisecondsPerDay);
  if (ms >= static_cast<int64_t>(kMillisecondsPerDay)) {
    ms -= static_cast<int64_t>(kMillisecondsPerDay);
    days += value < 0 ? -1 : 1;
  }
  CivilDateTime c;
  CivilFromDays(static_cast<int64_t>(days) - kUnixEpochDays, c.year, c.month, c.day);
  c.hour = static_cast<int>(ms / 3600000);
  c.minute = static_cast<int>(ms / 60000 % 60);
  c.second = static_cast<int>(ms / 1000 % 60);
  c.millisecond = static_cast<int>(ms % 1000);
  return c;
}

int DayOfWeek(TDateTime value) {
  // Day 0 (30 December 1899) was a Saturday.
  int64_t days = static_cast<int64_t>(std::trunc(value));
  int r = static_cast<int>(((days - 1) % 7 + 7) % 7);
  return r + 1;
}

TDateTime UnixToLocalDateTime(std::time_t seconds, int milliseconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  CivilDateTime c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour,        tm.tm_min,     tm.tm_sec == 60 ? 59 : tm.tm_sec,
                  milliseconds};
  return EncodeDateTime(c);
}

std::time_t LocalDateTimeToUnix(TDateTime value) {
  CivilDateTime c = DecodeDateTime(value);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Try standard time first: in a repeated hour that is the later instant, so compare
  // both readings and keep the earlier one that still shows the same wall-clock time.
  std::tm probe = tm;
  probe.tm_isdst = 1;
  std::time_t asDst = std::mktime(&probe);
  bool dstMatches = probe.tm_isdst > 0 && probe.tm_hour == c.hour && probe.tm_mday == c.day;
  probe = tm;
  probe.tm_isdst = 0;
  std::time_t asStd = std::mktime(&probe);
  bool stdMatches = probe.tm_isdst == 0 && probe.tm_hour == c.hour && probe.tm_mday == c.day;
  if (dstMatches && stdMatches) return std::min(asDst, asStd);
  if (dstMatches) return asDst;
  if (stdMatches) return asStd;
  probe = tm;
  probe.tm_isdst = -1;
  return std::mktime(&probe);
}

TDateTime SystemClock::Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return UnixToLocalDateTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

uint32_t SystemClock::TickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms);
}

void SetClock(Clock* clock) {
  installedClock = clock;
}

Clock& CurrentClock() {
  Clock* c = installedClock.load();
  return c ? *c : TheSystemClock();
}

TDateTime Now() {
  return CurrentClock().Now();
}
TDateTime Date() {
  return std::trunc(Now());
}
uint32_t GetTickCount() {
  return CurrentClock().TickCount();
}

}  // namespace qw
