#pragma once

#include <cstdint>
#include <ctime>

namespace qw {

// A date-time as the whole program keeps it: days since 30 December 1899 with the time of
// day as the fraction, in local time. Days before that base are negative while the
// fraction still counts forwards from midnight (-1.25 is 29 December 1899, 06:00).
using TDateTime = double;

inline constexpr double kMillisecondsPerDay = 86400000.0;
inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr int kUnixEpochDays = 25569;  // 1 January 1970

struct CivilDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  bool operator==(const CivilDateTime&) const = default;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Raise std::invalid_argument for impossible dates or times.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDateTime(const CivilDateTime& c);
bool TryEncodeDateTime(const CivilDateTime& c, TDateTime& out);
CivilDateTime DecodeDateTime(TDateTime value);

// Whole days and time-of-day part, with the sign rules of the type.
double DatePart(TDateTime value);
double TimePart(TDateTime value);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

// Conversions between an instant and local civil time through the C library's zone rules
// (TZ). In the hour that a daylight-saving change repeats, the earlier instant is taken;
// a local time that a change skips is moved forward by the change.
TDateTime UnixToLocalDateTime(std::time_t seconds, int milliseconds = 0);
std::time_t LocalDateTimeToUnix(TDateTime value);

// The one clock of the program. Tests install their own with SetClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TDateTime Now() = 0;
  // Milliseconds since an arbitrary start, wrapping at 2^32 like a tick counter.
  virtual uint32_t TickCount() = 0;
};

class SystemClock : public Clock {
 public:
  TDateTime Now() override;
  uint32_t TickCount() override;
};

// Installs clock (not owned) for the whole program; nullptr puts the system clock back.
void SetClock(Clock* clock);
Clock& CurrentClock();

TDateTime Now();
TDateTime Date();
uint32_t GetTickCount();

}  // namespace qw
