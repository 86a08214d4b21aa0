#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

class FormatSettingsParse : public ::testing::Test {
 protected:
  static TFormatSettings Regional(const char* dateFormat, char dateSep, char decimal) {
    TFormatSettings fs;
    fs.ShortDateFormat = dateFormat;
    fs.DateSeparator = dateSep;
    fs.DecimalSeparator = decimal;
    return fs;
  }
  test::VirtualClock clock_{CivilDateTime{2026, 12, 17, 10, 0, 0, 0}};
};

TEST_F(FormatSettingsParse, FloatsReadOnlyWithTheirOwnSeparator) {
  struct Case {
    const char* text;
    char decimal;
    bool ok;
    double value;
  } cases[] = {
      {"0.25", '.', true, 0.25},  {"0,25", '.', false, 0},     {"0,25", ',', true, 0.25},
      {"0.25", ',', false, 0},    {" -1.5 ", '.', true, -1.5}, {"+3", '.', true, 3},
      {".5", '.', true, 0.5},     {"5.", '.', true, 5},        {"1E-5", '.', true, 1e-5},
      {"2,5e3", ',', true, 2500}, {"1e", '.', false, 0},       {".", '.', false, 0},
      {"", '.', false, 0},        {"1 000", '.', false, 0},    {"1,000.5", '.', false, 0},
      {"abc", '.', false, 0},     {"1e999", '.', false, 0},    {"nan", '.', false, 0},
  };
  for (const auto& c : cases) {
    double out = -99;
    EXPECT_EQ(TryStrToFloat(c.text, out, Regional("dd/mm/yyyy", '/', c.decimal)), c.ok)
        << c.text << " with " << c.decimal;
    EXPECT_DOUBLE_EQ(out, c.ok ? c.value : -99) << c.text;
  }
}

TEST_F(FormatSettingsParse, FloatTextRoundTrips) {
  const TFormatSettings comma = Regional("dd/mm/yyyy", '/', ',');
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.25, "0,25"}, {100, "100"},   {0.1, "0,1"}, {-2.5, "-2,5"},
               {1e-5, "1E-5"}, {1e20, "1E20"}, {0, "0"},     {1234567.891, "1234567,891"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToStr(c.value, comma), c.text);
    double back = 0;
    ASSERT_TRUE(TryStrToFloat(FloatToStr(c.value, comma), back, comma)) << c.text;
    EXPECT_DOUBLE_EQ(back, c.value);
  }
}

TEST_F(FormatSettingsParse, DatesFollowTheShortDateOrder) {
  struct Case {
    const char* format;
    char sep;
    const char* text;
    bool ok;
    CivilDateTime expected;
  } cases[] = {
      {"dd/mm/yyyy", '/', "17/12/2026", true, {2026, 12, 17}},
      {"M/d/yyyy", '/', "12/17/2026", true, {2026, 12, 17}},
      {"yyyy-mm-dd", '-', "2026-12-17", true, {2026, 12, 17}},
      {"dd.mm.yyyy", '.', "5.1.2026", true, {2026, 1, 5}},
      {"dd/mm/yyyy", '/', "17/12", true, {2026, 12, 17}},  // the current year
      {"dd/mm/yy", '/', "17/12/26", true, {2026, 12, 17}},
      {"dd/mm/yy", '/', "1/1/76", true, {1976, 1, 1}},  // 50 years back at most
      {"dd/mm/yy", '/', "1/1/75", true, {2075, 1, 1}},
      {"dd/mm/yyyy", '/', "31/02/2026", false, {}},
      {"dd/mm/yyyy", '/', "12-17-2026", false, {}},
      {"dd/mm/yyyy", '/', "17/12/2026x", false, {}},
      {"dd/mm/yyyy", '/', "", false, {}},
  };
  for (const auto& c : cases) {
    TDateTime out = -1;
    EXPECT_EQ(TryStrToDate(c.text, out, Regional(c.format, c.sep, '.')), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(DecodeDateTime(out), c.expected) << c.text;
    } else {
      EXPECT_EQ(out, -1) << c.text;
    }
  }
}

TEST_F(FormatSettingsParse, TimesAndDateTimes) {
  const TFormatSettings fs = Regional("dd/mm/yyyy", '/', '.');
  struct Case {
    const char* text;
    bool ok;
    CivilDateTime expected;
  } cases[] = {
      {"17/12/2026 9:05:07", true, {2026, 12, 17, 9, 5, 7, 0}},
      {"17/12/2026 23:59", true, {2026, 12, 17, 23, 59, 0, 0}},
      {"17/12/2026", true, {2026, 12, 17, 0, 0, 0, 0}},
      {"0:02:00", true, {1899, 12, 30, 0, 2, 0, 0}},
      {"12:00:00.5", true, {1899, 12, 30, 12, 0, 0, 500}},
      {"24:00:00", false, {}},
      {"9:60", false, {}},
      {"17/12/2026 nine", false, {}},
      {"9", false, {}},
  };
  for (const auto& c : cases) {
    TDateTime out = -1;
    EXPECT_EQ(TryStrToDateTime(c.text, out, fs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(DecodeDateTime(out), c.expected) << c.text;
    }
  }
  TDateTime t = 0;
  EXPECT_FALSE(TryStrToTime("17/12/2026 9:05", t, fs));
  EXPECT_TRUE(TryStrToTime(" 0:02:00 ", t, fs));
  EXPECT_DOUBLE_EQ(t, 2.0 / 1440);

  // What DateTimeToStr writes reads back.
  TDateTime v = EncodeDateTime({2026, 3, 4, 5, 6, 7, 0});
  ASSERT_TRUE(TryStrToDateTime(DateTimeToStr(v, fs), t, fs));
  EXPECT_DOUBLE_EQ(t, v);
}

}  // namespace
}  // namespace qw
