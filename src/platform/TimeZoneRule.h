#pragma once

// This machine's time-zone rule in the shape of the Windows time-zone information (standard
// bias, daylight bias, yearly change dates), read from the POSIX rule that ends a TZif file
// or from TZ itself.
//
// TZif (RFC 8536), as far as we need it; integers are unsigned 32-bit big-endian:
//   header   "TZif" version(1: 0, '2', '3' or '4') reserved(15)
//            isutcnt isstdcnt leapcnt timecnt typecnt charcnt
//   v1 data  timecnt*4 + timecnt + typecnt*6 + charcnt + leapcnt*8 + isstdcnt + isutcnt
//   version 2 and later: a second header, the same data with 8-byte times (timecnt*8) and
//   12-byte leap records (leapcnt*12), then the footer "\n" <POSIX rule> "\n".
//
// POSIX rule (RFC 8536 §3.3): std offset [dst [offset] [,start[/time],end[/time]]]
//   name     three or more letters, or "<" letters, digits, "+", "-" ">"
//   offset   [+|-]hh[:mm[:ss]], hours west of UTC, 0 to 24; dst's defaults to one hour
//            less than std's
//   start,   Mm.w.d (month 1-12, week 1-5 where 5 is the last, weekday 0 Sunday - 6), Jn
//   end      (day 1-365, 29 February never counted) or n (day 0-365, counted)
//   time     [+|-]h[hh][:mm[:ss]], local time of the change, -167 to 167 hours, default 2:00
// A dst without rules takes "M3.2.0,M11.1.0", as the C library does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace qw {

// One yearly change between standard and daylight time.
struct TZoneChange {
  enum TForm { kMonthWeekDay, kDayNoLeap, kDayOfYear };
  TForm Form = kMonthWeekDay;
  int Month = 0;           // kMonthWeekDay: 1-12
  int Week = 0;            // kMonthWeekDay: 1-5, 5 the last such weekday of the month
  int DayOfWeek = 0;       // kMonthWeekDay: 0 Sunday - 6 Saturday
  int Day = 0;             // kDayNoLeap: 1-365; kDayOfYear: 0-365
  int32_t Seconds = 7200;  // local time of the change after the day's midnight, may be < 0
  bool operator==(const TZoneChange&) const = default;
};

// Biases in minutes, as Windows gives them: UTC = local + Bias in standard time, and
// UTC = local + Bias + DaylightBias in daylight time (-60 for a clock one hour ahead). A rule
// whose daylight time is behind its standard time (negative saving) is stored the other way
// round, so that DaylightBias is never positive.
struct TTimeZoneInformation {
  int32_t Bias = 0;
  int32_t DaylightBias = 0;
  bool HasDaylightSaving = false;
  TZoneChange DaylightDate;  // to daylight time, in local standard time
  TZoneChange StandardDate;  // back to standard time, in local daylight time
  bool operator==(const TTimeZoneInformation&) const = default;
};

// A zone, or why there is none.
struct TTimeZoneReading {
  std::optional<TTimeZoneInformation> Zone;
  std::string Reason;
};

// Reasons shared by the parsers and their tests.
inline constexpr const char* kTzifTooShort = "TZif file too short";
inline constexpr const char* kTzifBadMagic = "not a TZif file";
inline constexpr const char* kTzifVersion1 = "TZif version 1 file has no rule";
inline constexpr const char* kTzifTruncated = "TZif data shorter than its counts";
inline constexpr const char* kTzifNoFooter = "TZif footer missing";
inline constexpr const char* kTzifEmptyRule = "TZif footer holds no rule";
inline constexpr const char* kRuleBadName = "time-zone name malformed";
inline constexpr const char* kRuleBadOffset = "time-zone offset malformed";
inline constexpr const char* kRuleBadChange = "daylight-saving change malformed";
inline constexpr const char* kRuleTrailing = "text after the time-zone rule";

// Pure parsers over the caller's bytes; they never throw.
TTimeZoneReading ParsePosixTimeZone(std::string_view rule);
TTimeZoneReading ParseTzifFooter(std::string_view file);

// The zone a TZ value names ("" is UTC, a leading ":" is dropped): an absolute path or a
// name below zoneinfoDir (no ".." component) when such a file exists, else a POSIX rule.
// Without TZ (nullopt), the file localtime; a missing localtime is UTC, as for the C library.
TTimeZoneReading ReadTimeZone(std::optional<std::string_view> tz, const std::string& localtime,
                              const std::string& zoneinfoDir);
// This machine's: TZ, /etc/localtime, and TZDIR or /usr/share/zoneinfo.
TTimeZoneReading GetSystemTimeZoneInformation();

// The local date and time of a change in a year; the change's time may carry it into the
// day before or after.
CivilDateTime ChangeInYear(const TZoneChange& change, int year);
// Month and week (1-5) of the change: its own for the month-week form; for the day forms,
// the month of its day in that year and (day of month - 1) / 7 + 1.
struct TMonthWeek {
  int Month = 0;
  int Week = 0;
};
TMonthWeek ChangeMonthWeek(const TZoneChange& change, int year);

}  // namespace qw
