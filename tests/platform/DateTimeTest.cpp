#include "platform/DateTime.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/FormatSettings.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

TEST(DateTime, EncodeAndDecodeKnownDays) {
  struct Case {
    CivilDateTime civil;
    double value;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},     {{1899, 12, 31, 0, 0, 0, 0}, 1.0},
      {{1900, 1, 1, 12, 0, 0, 0}, 2.5},      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 2, 29, 6, 0, 0, 0}, 36585.25}, {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.civil), c.value) << c.value;
    EXPECT_EQ(DecodeDateTime(c.value), c.civil) << c.value;
  }
}

TEST(DateTime, InvalidDatesAndTimesAreRefused) {
  EXPECT_THROW(EncodeDate(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeDate(2024, 13, 1), std::invalid_argument);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), std::invalid_argument);
  TDateTime out = 0;
  EXPECT_FALSE(TryEncodeDateTime({2024, 4, 31, 0, 0, 0, 0}, out));
  EXPECT_TRUE(TryEncodeDateTime({2024, 2, 29, 23, 59, 59, 999}, out));
}

TEST(DateTime, MillisecondsSurviveRoundTrip) {
  CivilDateTime c{2026, 12, 17, 9, 5, 7, 123};
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(c)), c);
}

TEST(DateTime, DayOfWeekStartsOnSunday) {
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 17)), 5);  // a Thursday
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 20)), 1);  // a Sunday
  EXPECT_EQ(DayOfWeek(0.0), 7);                       // 30 December 1899, a Saturday
}

using test::ScopedTimeZone;

// Rome: 29 March 2026 02:00 CET becomes 03:00 CEST; 25 October 2026 03:00 CEST
// becomes 02:00 CET.
TEST(DateTime, LocalTimeAcrossTheSpringChange) {
  ScopedTimeZone tz("Europe/Rome");
  std::time_t beforeChange = 1774744200;  // 2026-03-29 00:30 UTC = 01:30 CET
  TDateTime local = UnixToLocalDateTime(beforeChange);
  EXPECT_EQ(DecodeDateTime(local), (CivilDateTime{2026, 3, 29, 1, 30, 0, 0}));
  TDateTime oneHourLater = UnixToLocalDateTime(beforeChange + 3600);
  EXPECT_EQ(DecodeDateTime(oneHourLater), (CivilDateTime{2026, 3, 29, 3, 30, 0, 0}));
  EXPECT_EQ(LocalDateTimeToUnix(local), beforeChange);
  EXPECT_EQ(LocalDateTimeToUnix(oneHourLater), beforeChange + 3600);
  // 02:30 does not exist that night: it is moved forward by the change.
  EXPECT_EQ(LocalDateTimeToUnix(EncodeDateTime({2026, 3, 29, 2, 30, 0, 0})), beforeChange + 3600);
}

TEST(DateTime, LocalTimeAcrossTheAutumnChange) {
  ScopedTimeZone tz("Europe/Rome");
  std::time_t firstTwoThirty = 1792888200;  // 2026-10-25 00:30 UTC = 02:30 CEST
  EXPECT_EQ(DecodeDateTime(UnixToLocalDateTime(firstTwoThirty)),
            (CivilDateTime{2026, 10, 25, 2, 30, 0, 0}));
  EXPECT_EQ(DecodeDateTime(UnixToLocalDateTime(firstTwoThirty + 3600)),
            (CivilDateTime{2026, 10, 25, 2, 30, 0, 0}));
  // The repeated wall-clock time maps to its earlier instant.
  EXPECT_EQ(LocalDateTimeToUnix(EncodeDateTime({2026, 10, 25, 2, 30, 0, 0})), firstTwoThirty);
  EXPECT_EQ(LocalDateTimeToUnix(EncodeDateTime({2026, 10, 25, 4, 0, 0, 0})),
            firstTwoThirty + 2 * 3600 + 1800);
}

class FixedClock : public Clock {
 public:
  TDateTime now = 46000.5;
  uint32_t tick = 0xFFFFFF00u;
  TDateTime Now() override { return now; }
  uint32_t TickCount() override { return tick; }
};

TEST(DateTime, TheInjectedClockServesNowDateAndTicks) {
  FixedClock fixed;
  SetClock(&fixed);
  EXPECT_DOUBLE_EQ(Now(), 46000.5);
  EXPECT_DOUBLE_EQ(Date(), 46000.0);
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  SetClock(nullptr);
  EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

TEST(FormatSettings, FormatsDatesAndTimesWithTheSettingsSeparators) {
  TFormatSettings fs;
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.DateSeparator = '.';
  fs.TimeSeparator = ':';
  TDateTime v = EncodeDateTime({2026, 1, 5, 9, 5, 7, 42});
  EXPECT_EQ(DateTimeToStr(v, fs), "05.01.2026 9:05:07");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 1, 5), fs), "05.01.2026");  // midnight: no time
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v, fs), "2026-01-05 09:05:07.042");
  EXPECT_EQ(FormatDateTime("d mmm yy 'at' h:mm", v, fs), "5 Jan 26 at 9:05");
  EXPECT_EQ(FormatDateTime("dddd", v, fs), "Monday");
}

}  // namespace
}  // namespace qw
