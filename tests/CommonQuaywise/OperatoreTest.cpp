#include "CommonQuaywise/Operatore.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(OperatoreTest, RightsComeFromTheGroupCodesExceptForTheFirstOperator) {
  TOperatore admin;
  admin.IDOperator = 1;
  EXPECT_TRUE(admin.HasRight(92));
  EXPECT_TRUE(admin.HasRight(112));

  TOperatore desk;
  desk.IDOperator = 7;
  desk.Operations = {{3}, {92}};
  EXPECT_TRUE(desk.HasRight(92));
  EXPECT_TRUE(desk.HasRight(3));
  EXPECT_FALSE(desk.HasRight(101));
  EXPECT_FALSE(TOperatore{}.HasRight(1));
}

TEST(OperatoreTest, EveryByteRoundTripsAtEveryKeyPosition) {
  std::string_view key = kDefaultOperatorPasswordKey;
  ASSERT_EQ(key.size(), 28u);
  // Each byte value at each of the 28 key positions: 256 texts of 28 bytes, each byte
  // value shifted so that every value meets every key byte.
  for (int shift = 0; shift < 256; ++shift) {
    std::string text;
    for (int pos = 0; pos < 28; ++pos) text += static_cast<char>((shift + pos) % 256);
    std::string scrambled = ScrambleString(text, key);
    ASSERT_EQ(scrambled.size(), 56u);
    for (char c : scrambled) ASSERT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << scrambled;
    ASSERT_EQ(UnscrambleString(scrambled, key), text) << "shift " << shift;
  }
}

TEST(OperatoreTest, ScrambledFormIsTheByteAndKeySumAsHex) {
  // With the key "AB": 'a' (0x61) + 'A' (0x41) = 0xA2; 'b' (0x62) + 'B' (0x42) = 0xA4;
  // 0xFF + 'A' wraps to 0x40; the third byte uses the first key byte again.
  EXPECT_EQ(ScrambleString("ab", "AB"), "A2A4");
  EXPECT_EQ(ScrambleString("\xFF\x01\x02", "AB"), "404343");
  EXPECT_EQ(UnscrambleString("404343", "AB"), "\xFF\x01\x02");
  EXPECT_EQ(ScrambleString("", "AB"), "");
  // An odd last character is ignored.
  EXPECT_EQ(UnscrambleString("A2A4F", "AB"), "ab");
  // Stored forms use upper-case digits only: a lower-case one ends the pair's number.
  EXPECT_EQ(UnscrambleString("a2", "AB"), std::string(1, static_cast<char>(0 - 'A' + 256)));
  EXPECT_EQ(UnscrambleString("Aa", "AB"), std::string(1, static_cast<char>(0x0A - 'A' + 256)));
  // An empty key falls back to the default one.
  EXPECT_EQ(ScrambleString("x", ""), ScrambleString("x", kDefaultOperatorPasswordKey));
}

TEST(OperatoreTest, LongTextsRepeatTheKey) {
  std::string text(100, 'p');
  std::string s = ScrambleString(text, "XY");
  EXPECT_EQ(s.substr(0, 4), s.substr(4, 4));
  EXPECT_EQ(UnscrambleString(s, "XY"), text);
  EXPECT_NE(UnscrambleString(s, "XZ"), text);
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

TEST(OperatoreTest, SecondGroupDefaultRights) {
  std::vector<int32_t> expected = {1, 3, 4, 6, 8, 25, 29, 43, 57, 58};
  for (int c = 60; c <= 69; ++c) expected.push_back(c);
  for (int c = 73; c <= 76; ++c) expected.push_back(c);
  expected.insert(expected.end(), {79, 80});
  for (int c = 82; c <= 86; ++c) expected.push_back(c);
  for (int c = 88; c <= 94; ++c) expected.push_back(c);
  expected.insert(expected.end(), {96, 97, 99, 102});
  for (int c = 105; c <= 109; ++c) expected.push_back(c);
  auto rights = DefaultRightsOfGroup2();
  EXPECT_EQ(std::vector<int32_t>(rights.begin(), rights.end()), expected);
  EXPECT_EQ(rights.size(), 47u);
}

}  // namespace
}  // namespace qw
