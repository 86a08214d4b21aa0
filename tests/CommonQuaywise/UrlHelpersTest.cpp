#include "CommonQuaywise/UrlHelpers.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(URLEncode, KeepsOnlyLettersAndDigits) {
  EXPECT_EQ(URLEncode("a b.c", true), "a+b%2Ec");
  EXPECT_EQ(URLEncode("a b.c", false), "a%20b%2Ec");
  EXPECT_EQ(URLEncode("-_~Zz09", true), "%2D%5F%7EZz09");
  EXPECT_EQ(URLEncode(std::string("\xE8\x00\r", 3), false), "%E8%00%0D");
  EXPECT_EQ(URLEncode("", true), "");
}

TEST(GetUrlParam, FindsAndDecodesTheValue) {
  struct Case {
    std::string name, query, value;
  } cases[] = {
      {"user", "user=abc&pwd=x", "abc"},
      {"USER", "a=1&User=%41b+c%2fd", "Ab c/d"},
      {"user", "user= abc &x=1", "abc"},   // followed by another parameter: trimmed
      {"pwd", "user=abc&pwd= x ", " x "},  // the last one: not trimmed
      {"ser", "user=1", ""},               // names match whole
      {"missing", "a=1", ""},
      {"p", "p=100%%", "100%"},
      {"p", "p=&q=2", ""},
      {"q", "p=1&q=a=b", "a=b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetUrlParam(c.name, c.query), c.value) << c.name << " in " << c.query;
}

TEST(GetUrlParam, RaisesOnABadEscape) {
  for (const char* query : {"p=%", "p=%4", "p=%G1", "p=ab%2", "p=%%%x"})
    EXPECT_THROW(GetUrlParam("p", query), EUrlDecodeError) << query;
  // A bad escape in another parameter does not matter.
  EXPECT_EQ(GetUrlParam("p", "q=%zz&p=1"), "1");
}

}  // namespace
}  // namespace qw
