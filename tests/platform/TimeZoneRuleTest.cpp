// The time-zone rule: POSIX rules, the TZif footer of the system's zone files (Debian
// tzdata), the choice of TZ or /etc/localtime, and the days of the changes.
#include "platform/TimeZoneRule.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/FileRead.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

const std::string kZoneinfo = "/usr/share/zoneinfo";

TZoneChange Mwd(int month, int week, int day, int32_t seconds = 7200) {
  TZoneChange c;
  c.Month = month;
  c.Week = week;
  c.DayOfWeek = day;
  c.Seconds = seconds;
  return c;
}

TZoneChange DayForm(TZoneChange::TForm form, int day, int32_t seconds = 7200) {
  TZoneChange c;
  c.Form = form;
  c.Day = day;
  c.Seconds = seconds;
  return c;
}

TTimeZoneInformation Zone(int32_t bias, int32_t daylightBias = 0,
                          std::optional<TZoneChange> daylight = std::nullopt,
                          std::optional<TZoneChange> standard = std::nullopt) {
  TTimeZoneInformation z;
  z.Bias = bias;
  z.DaylightBias = daylightBias;
  z.HasDaylightSaving = daylight.has_value();
  if (daylight) z.DaylightDate = *daylight;
  if (standard) z.StandardDate = *standard;
  return z;
}

void ExpectZone(const TTimeZoneReading& reading, const TTimeZoneInformation& expected,
                const std::string& what) {
  ASSERT_TRUE(reading.Zone) << what << ": " << reading.Reason;
  const TTimeZoneInformation& z = *reading.Zone;
  EXPECT_EQ(z.Bias, expected.Bias) << what;
  EXPECT_EQ(z.DaylightBias, expected.DaylightBias) << what;
  EXPECT_EQ(z.HasDaylightSaving, expected.HasDaylightSaving) << what;
  EXPECT_EQ(z.DaylightDate, expected.DaylightDate) << what;
  EXPECT_EQ(z.StandardDate, expected.StandardDate) << what;
}

std::string ZoneFile(const std::string& name) {
  return kZoneinfo + "/" + name;
}

#define REQUIRE_ZONEINFO()                  \
  if (!fs::exists(ZoneFile("Europe/Rome"))) \
  GTEST_SKIP() << "no zone files in " << kZoneinfo << " (Debian package tzdata)"

TEST(TimeZoneRule, PosixRules) {
  struct Case {
    const char* rule;
    TTimeZoneInformation zone;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", Zone(-60, -60, Mwd(3, 5, 0), Mwd(10, 5, 0, 3 * 3600))},
      {"EST5EDT,M3.2.0,M11.1.0", Zone(300, -60, Mwd(3, 2, 0), Mwd(11, 1, 0))},
      {"IST-5:30", Zone(-330)},
      {"<+0545>-5:45", Zone(-345)},
      {"NST3:30NDT,M3.2.0,M11.1.0", Zone(210, -60, Mwd(3, 2, 0), Mwd(11, 1, 0))},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Zone(-600, -60, Mwd(10, 1, 0), Mwd(4, 1, 0, 3 * 3600))},
      // Half an hour of daylight saving.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Zone(-630, -30, Mwd(10, 1, 0), Mwd(4, 1, 0))},
      // Winter is the "daylight" part of the rule: stored the usual way round.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", Zone(0, -60, Mwd(3, 5, 0, 3600), Mwd(10, 5, 0))},
      // Changes past midnight and before it.
      {"IST-2IDT,M3.4.4/26,M10.5.0", Zone(-120, -60, Mwd(3, 4, 4, 26 * 3600), Mwd(10, 5, 0))},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", Zone(120, -60, Mwd(3, 5, 0, -3600), Mwd(10, 5, 0, 0))},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
       Zone(-765, -60, Mwd(9, 5, 0, 9900), Mwd(4, 1, 0, 13500))},
      // Without rules: the C library's default ones.
      {"EST5EDT", Zone(300, -60, Mwd(3, 2, 0), Mwd(11, 1, 0))},
      {"XYZ+3ABC2:30:15,J60/+1:02:03,300/-167",
       Zone(180, -29, DayForm(TZoneChange::kDayNoLeap, 60, 3723),
            DayForm(TZoneChange::kDayOfYear, 300, -167 * 3600))},
      {"UTC0", Zone(0)},
  };
  for (const auto& c : cases) ExpectZone(ParsePosixTimeZone(c.rule), c.zone, c.rule);
}

TEST(TimeZoneRule, MalformedPosixRules) {
  struct Case {
    const char* rule;
    const char* reason;
  } cases[] = {
      {"", kRuleBadName},
      {"CE-1", kRuleBadName},
      {"<+05", kRuleBadName},
      {"<+5>-5", kRuleBadName},
      {"CET", kRuleBadOffset},
      {"CET-25", kRuleBadOffset},
      {"CET-1:60", kRuleBadOffset},
      {"CET-1 CEST", kRuleBadName},
      {"CET-1CEST,M13.1.0,M10.5.0", kRuleBadChange},
      {"CET-1CEST,M3.6.0,M10.5.0", kRuleBadChange},
      {"CET-1CEST,M3.5.7,M10.5.0", kRuleBadChange},
      {"CET-1CEST,M3.5.0", kRuleBadChange},
      {"CET-1CEST,M3.5.0,J0", kRuleBadChange},
      {"CET-1CEST,M3.5.0,366", kRuleBadChange},
      {"CET-1CEST,M3.5.0,M10.5.0/168", kRuleBadChange},
      {"CET-1CEST,M3.5.0,M10.5.0x", kRuleTrailing},
      {"CET-1CEST-2x", kRuleBadChange},
  };
  for (const auto& c : cases) {
    TTimeZoneReading r = ParsePosixTimeZone(c.rule);
    EXPECT_FALSE(r.Zone) << c.rule;
    EXPECT_EQ(r.Reason, c.reason) << c.rule;
  }
}

TEST(TimeZoneRule, TheFooterOfTheZoneFiles) {
  REQUIRE_ZONEINFO();
  struct Case {
    const char* name;
    TTimeZoneInformation zone;
  } cases[] = {
      {"Europe/Rome", Zone(-60, -60, Mwd(3, 5, 0), Mwd(10, 5, 0, 3 * 3600))},
      {"America/New_York", Zone(300, -60, Mwd(3, 2, 0), Mwd(11, 1, 0))},
      {"Asia/Kolkata", Zone(-330)},
      {"Asia/Kathmandu", Zone(-345)},
      {"Australia/Sydney", Zone(-600, -60, Mwd(10, 1, 0), Mwd(4, 1, 0, 3 * 3600))},
      {"Etc/UTC", Zone(0)},
  };
  for (const auto& c : cases)
    ExpectZone(ParseTzifFooter(ReadWholeFile(ZoneFile(c.name))), c.zone, c.name);
}

// Every zone Debian ships reads, and its rule is the file's last line; the leap-second
// zones (right/) carry no rule, which is said so.
TEST(TimeZoneRule, EveryShippedZoneFileReads) {
  REQUIRE_ZONEINFO();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kZoneinfo)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string content = ReadWholeFile(entry.path().string());
    if (content.size() < 5 || content.compare(0, 4, "TZif") != 0 || content[4] < '2') continue;
    ++files;
    TTimeZoneReading reading = ParseTzifFooter(content);
    std::string_view text = content;
    text.remove_suffix(1);
    std::string_view lastLine = text.substr(text.rfind('\n') + 1);
    if (lastLine.empty()) {
      EXPECT_EQ(reading.Reason, kTzifEmptyRule) << entry.path();
      continue;
    }
    ASSERT_TRUE(reading.Zone) << entry.path() << ": " << reading.Reason;
    EXPECT_EQ(*reading.Zone, *ParsePosixTimeZone(lastLine).Zone) << entry.path();
  }
  EXPECT_GT(files, 300);
}

// Each prefix of a real file, put at the very end of its buffer: refused, never read past.
TEST(TimeZoneRule, EveryTruncationIsRefused) {
  REQUIRE_ZONEINFO();
  std::string file = ReadWholeFile(ZoneFile("Europe/Rome"));
  ASSERT_TRUE(ParseTzifFooter(file).Zone);
  for (size_t n = 0; n < file.size(); ++n) {
    auto buffer = std::make_unique<char[]>(n + 1);
    std::copy(file.data(), file.data() + n, buffer.get());
    TTimeZoneReading r = ParseTzifFooter(std::string_view(buffer.get(), n));
    EXPECT_FALSE(r.Zone) << n;
    EXPECT_FALSE(r.Reason.empty()) << n;
  }
}

TEST(TimeZoneRule, CorruptFiles) {
  REQUIRE_ZONEINFO();
  const std::string good = ReadWholeFile(ZoneFile("America/New_York"));
  struct Case {
    const char* what;
    std::string file;
    const char* reason;
  };
  std::string version1 = good;
  version1[4] = '\0';
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string hugeCount = good;
  hugeCount[32] = '\x7f';  // timecnt of the first block
  std::string noNewline = good;
  noNewline.back() = 'X';
  std::string badRule = good;
  badRule.insert(badRule.size() - 1, "x");
  std::string emptyRule = good.substr(0, good.rfind('\n', good.size() - 2)) + "\n\n";
  Case cases[] = {
      {"version 1", version1, kTzifVersion1},
      {"bad magic", badMagic, kTzifBadMagic},
      {"header only", good.substr(0, 20), kTzifTooShort},
      {"counts beyond the end", hugeCount, kTzifTruncated},
      {"footer without its end", noNewline, kTzifNoFooter},
      {"rule with trailing text", badRule, kRuleTrailing},
      {"empty rule", emptyRule, kTzifEmptyRule},
  };
  for (const auto& c : cases) {
    TTimeZoneReading r = ParseTzifFooter(c.file);
    EXPECT_FALSE(r.Zone) << c.what;
    EXPECT_EQ(r.Reason, c.reason) << c.what;
  }
}

TEST(TimeZoneRule, TzThenLocaltime) {
  REQUIRE_ZONEINFO();
  const TTimeZoneInformation rome = Zone(-60, -60, Mwd(3, 5, 0), Mwd(10, 5, 0, 3 * 3600));
  const TTimeZoneInformation kolkata = Zone(-330);
  test::TempDir dir;
  std::string missing = dir / "localtime";

  ExpectZone(ReadTimeZone(std::nullopt, ZoneFile("Europe/Rome"), kZoneinfo), rome, "localtime");
  ExpectZone(ReadTimeZone(std::nullopt, missing, kZoneinfo), Zone(0), "no localtime");
  ExpectZone(ReadTimeZone("Asia/Kolkata", ZoneFile("Europe/Rome"), kZoneinfo), kolkata, "name");
  ExpectZone(ReadTimeZone(":Asia/Kolkata", missing, kZoneinfo), kolkata, "colon");
  ExpectZone(ReadTimeZone(ZoneFile("Asia/Kolkata"), missing, kZoneinfo), kolkata, "path");
  ExpectZone(ReadTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", missing, kZoneinfo), rome, "rule");
  ExpectZone(ReadTimeZone("", ZoneFile("Europe/Rome"), kZoneinfo), Zone(0), "empty TZ");

  // A name that leaves the zone folder is not opened; as a rule it means nothing.
  test::PutFile(dir, "zones/x", ReadWholeFile(ZoneFile("Asia/Kolkata")));
  TTimeZoneReading outside = ReadTimeZone("../x", missing, dir / "zones/sub");
  EXPECT_FALSE(outside.Zone);
  EXPECT_EQ(outside.Reason, std::string("TZ=../x: ") + kRuleBadName);
  TTimeZoneReading unknown = ReadTimeZone("Nowhere/City", missing, kZoneinfo);
  EXPECT_FALSE(unknown.Zone);
  // A localtime that is there but broken is an error, not UTC.
  test::WriteFile(missing, "not a zone");
  TTimeZoneReading broken = ReadTimeZone(std::nullopt, missing, kZoneinfo);
  EXPECT_FALSE(broken.Zone);
  EXPECT_EQ(broken.Reason, missing + ": " + kTzifBadMagic);
}

TEST(TimeZoneRule, TheSystemZoneFollowsTZ) {
  REQUIRE_ZONEINFO();
  test::ScopedTimeZone tz("Asia/Kathmandu");
  ExpectZone(GetSystemTimeZoneInformation(), Zone(-345), "TZ=Asia/Kathmandu");
}

TEST(TimeZoneRule, TheDaysOfTheChanges) {
  struct Case {
    TZoneChange change;
    int year;
    CivilDateTime at;
  } cases[] = {
      {Mwd(3, 5, 0), 2025, {2025, 3, 30, 2, 0, 0}},              // last Sunday of March
      {Mwd(10, 5, 0, 3 * 3600), 2025, {2025, 10, 26, 3, 0, 0}},  // last Sunday of October
      {Mwd(3, 2, 0), 2025, {2025, 3, 9, 2, 0, 0}},
      {Mwd(11, 1, 0), 2025, {2025, 11, 2, 2, 0, 0}},
      {Mwd(10, 1, 0), 2025, {2025, 10, 5, 2, 0, 0}},
      {Mwd(4, 1, 0, 3 * 3600), 2026, {2026, 4, 5, 3, 0, 0}},
      {Mwd(3, 5, 0), 2026, {2026, 3, 29, 2, 0, 0}},
      // Week 5 of a month with four such days is the fourth.
      {Mwd(2, 5, 6), 2025, {2025, 2, 22, 2, 0, 0}},
      // The Thursday before the last Friday, 26 hours on: that Friday at 02:00.
      {Mwd(3, 4, 4, 26 * 3600), 2025, {2025, 3, 28, 2, 0, 0}},
      // One hour before the last Sunday: Saturday 23:00.
      {Mwd(3, 5, 0, -3600), 2025, {2025, 3, 29, 23, 0, 0}},
      // Day 60 without 29 February is 1 March, leap year or not; counted, day 59 of a
      // leap year is 29 February.
      {DayForm(TZoneChange::kDayNoLeap, 60), 2024, {2024, 3, 1, 2, 0, 0}},
      {DayForm(TZoneChange::kDayNoLeap, 60), 2025, {2025, 3, 1, 2, 0, 0}},
      {DayForm(TZoneChange::kDayOfYear, 59, 0), 2024, {2024, 2, 29, 0, 0, 0}},
      {DayForm(TZoneChange::kDayOfYear, 0, 9900), 2025, {2025, 1, 1, 2, 45, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangeInYear(c.change, c.year), c.at)
        << c.year << "-" << c.change.Month << "." << c.change.Week << "." << c.change.DayOfWeek;
  }
  EXPECT_EQ(ChangeMonthWeek(Mwd(10, 5, 0), 2025).Month, 10);
  EXPECT_EQ(ChangeMonthWeek(Mwd(10, 5, 0), 2025).Week, 5);
  TMonthWeek j = ChangeMonthWeek(DayForm(TZoneChange::kDayNoLeap, 85), 2025);  // 26 March
  EXPECT_EQ(j.Month, 3);
  EXPECT_EQ(j.Week, 4);
}

}  // namespace
}  // namespace qw
