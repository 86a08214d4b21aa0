#include "platform/Cp1252Text.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(Cp1252Text, EveryByteToUtf8AndBack) {
  struct Case {
    std::string cp1252;
    std::string utf8;
  } cases[] = {
      {"plain", "plain"},
      {"caff\xE8", "caff\xC3\xA8"},                                // è
      {"\x80 5", "\xE2\x82\xAC 5"},                                // euro sign
      {"\x96\x93x\x94", "\xE2\x80\x93\xE2\x80\x9Cx\xE2\x80\x9D"},  // en dash, curly quotes
      {"\x81\x9D", "\xC2\x81\xC2\x9D"},  // undefined bytes: C1 code points
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp1252::ToUtf8(c.cp1252), c.utf8) << c.cp1252;
    EXPECT_EQ(cp1252::FromUtf8(c.utf8), c.cp1252) << c.cp1252;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(cp1252::FromUtf8(cp1252::ToUtf8(all)), all);
}

TEST(Cp1252Text, WhatCannotBeHeldBecomesAQuestionMark) {
  struct Case {
    std::string utf8;
    std::string cp1252;
  } cases[] = {
      {"\xCE\xB1", "?"},            // Greek alpha
      {"\xF0\x9F\x98\x80!", "?!"},  // emoji
      {"\xC3", "?"},                // cut short
      {"\xC0\xAF", "??"},           // overlong
      {"\xED\xA0\x80", "???"},      // surrogate
      {"\xFF\xFEok", "??ok"},       // no lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(cp1252::FromUtf8(c.utf8), c.cp1252);
}

}  // namespace
}  // namespace qw
