#include "datastore/DbValue.h"

#include <gtest/gtest.h>

#include "datastore/TextCodec.h"

namespace qw {
namespace {

TEST(DbValue, ReadsAcrossKinds) {
  struct Case {
    TDbValue value;
    int64_t asInteger;
    double asFloat;
    std::string asString;
  } cases[] = {
      {TDbValue(), 0, 0, ""},
      {TDbValue(42), 42, 42, "42"},
      {TDbValue(2.5), 3, 2.5, "2.5"},
      {TDbValue(-2.5), -3, -2.5, "-2.5"},
      {TDbValue(1e-7), 0, 1e-7, "0.0000001"},
      {TDbValue(" 12.75 "), 13, 12.75, " 12.75 "},
      {TDbValue("abc"), 0, 0, "abc"},
      {TDbValue(true), 1, 1, "True"},
      {TDbValue::FromDateTime(44260.5), 44261, 44260.5, "44260.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.AsInteger(), c.asInteger) << c.asString;
    EXPECT_DOUBLE_EQ(c.value.AsFloat(), c.asFloat) << c.asString;
    EXPECT_EQ(c.value.AsString(), c.asString);
  }
  EXPECT_DOUBLE_EQ(TDbValue("2021-03-05 14:07:09").AsDateTime(),
                   EncodeDateTime({2021, 3, 5, 14, 7, 9, 0}));
  EXPECT_DOUBLE_EQ(TDbValue("2021-03-05").AsDateTime(), EncodeDate(2021, 3, 5));
  EXPECT_EQ(TDbValue(12.3456).AsMoney(), Money::FromUnits(123456));
}

TEST(DbValue, RecordFieldsIgnoreCase) {
  TDbRecord r;
  r.Set("Login", "a");
  r.Set("LOGIN", "b");
  r.Set("Name", TDbValue());
  ASSERT_EQ(r.Fields().size(), 2u);
  EXPECT_EQ(r.FieldByName("login").AsString(), "b");
  EXPECT_EQ(r.Fields()[0].first, "Login");
  EXPECT_EQ(r.Find("nope"), nullptr);
  EXPECT_THROW(r.FieldByName("nope"), EDatabaseError);
}

TEST(TextCodec, RoundTripsEveryByte) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
  EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16(all)), all);
  EXPECT_EQ(Cp1252ToUtf8("\xA7\xE9\x80"), "\xC2\xA7\xC3\xA9\xE2\x82\xAC");  // § é €
  EXPECT_EQ(Cp1252ToUtf16("\x80\x9F"), u"\u20AC\u0178");
}

TEST(TextCodec, ReplacesWhatCannotBeHeld) {
  EXPECT_EQ(Utf8ToCp1252("\xE4\xB8\xAD"), "?");        // a CJK character
  EXPECT_EQ(Utf8ToCp1252("\xF0\x9F\x98\x80x"), "?x");  // beyond the basic plane
  EXPECT_EQ(Utf8ToCp1252("a\xC3"), "a?");              // cut short
  EXPECT_EQ(Utf8ToCp1252("\xC0\xAF"), "??");           // overlong
  EXPECT_EQ(Utf8ToCp1252("\xED\xA0\x80"), "???");      // a surrogate
  EXPECT_EQ(Utf16ToCp1252(u"\xD83D\xDE00z\xDC00"), "?z?");
}

}  // namespace
}  // namespace qw
