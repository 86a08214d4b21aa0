#include "platform/AsciiText.h"

#include <gtest/gtest.h>

#include "support/Latin1Locale.h"

namespace qw {
namespace {

// The byte classes are those of the C locale, also while the process runs under a Latin-1
// locale where the C library would call 0xE9 a letter and 0xA0 a blank.
void ExpectCLocaleClasses() {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    const bool space = b == ' ' || (b >= 9 && b <= 13);
    EXPECT_EQ(ascii::IsDigit(c), digit) << b;
    EXPECT_EQ(ascii::IsAlpha(c), upper || lower) << b;
    EXPECT_EQ(ascii::IsAlnum(c), upper || lower || digit) << b;
    EXPECT_EQ(ascii::IsSpace(c), space) << b;
    EXPECT_EQ(ascii::ToUpper(c), lower ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(ascii::ToLower(c), upper ? static_cast<char>(b + 32) : c) << b;
  }
  EXPECT_FALSE(ascii::EqualsIgnoreCase("caf\xE9", "CAF\xC9"));
  EXPECT_EQ(ascii::UpperCase("caf\xE9"), "CAF\xE9");
}

TEST(AsciiText, ClassesIgnoreTheLocale) {
  ExpectCLocaleClasses();
  test::ScopedLatin1Locale latin1;
  if (!latin1.Active()) GTEST_SKIP() << "no Latin-1 locale on this machine (scripts/deps.sh)";
  ExpectCLocaleClasses();
}

TEST(AsciiText, HexDigits) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(ascii::HexDigitValue(digits[i]), values[i]);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xE9'})
    EXPECT_EQ(ascii::HexDigitValue(c), -1) << static_cast<int>(c);
  std::string out = "x";
  for (int b : {0x00, 0x0F, 0xA5, 0xFF}) ascii::AppendHexByte(out, static_cast<unsigned char>(b));
  EXPECT_EQ(out, "x000FA5FF");
}

}  // namespace
}  // namespace qw
