#include "CommonQuaywise/MsgText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/VirtualClock.h"

namespace qw {
namespace {

TEST(MsgText, DateTimesTravelAsScaledWholeNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.0, "4294967295"},          {0.0, "0"},
      {0.5, "2147483647"},                                   // 2147483647.5 truncated
      {-1.0, "-4294967295"},        {-0.25, "-1073741823"},  // towards zero
      {45000.0, "193273528275000"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToMsgText(c.value), c.text) << c.value;
}

TEST(MsgText, RoundTripLosesLessThanOneUnit) {
  EXPECT_EQ(MsgTextToDateTime("4294967295"), 1.0);
  EXPECT_EQ(MsgTextToDateTime(DateTimeToMsgText(45000.0)), 45000.0);
  const double sent = 45123.123456789;
  const double back = MsgTextToDateTime(DateTimeToMsgText(sent));
  EXPECT_LE(back, sent);
  EXPECT_LT(sent - back, 1.0 / 4294967295.0 + 1e-12);
}

TEST(MsgText, UnreadableTextGivesNow) {
  test::VirtualClock clock(45000.5);
  for (const char* text : {"", "abc", "1.5", " 12", "99999999999999999999"})
    EXPECT_EQ(MsgTextToDateTime(text), 45000.5) << text;
  EXPECT_EQ(MsgTextToDateTime("-4294967295"), -1.0);
}

TEST(MsgText, FloatToIntTextTruncates) {
  EXPECT_EQ(FloatToIntText(12.99), "12");
  EXPECT_EQ(FloatToIntText(-12.99), "-12");
  EXPECT_EQ(FloatToIntText(1e15), "1000000000000000");
  EXPECT_THROW(FloatToIntText(std::numeric_limits<double>::quiet_NaN()), std::out_of_range);
  EXPECT_THROW(FloatToIntText(1e19), std::out_of_range);
  EXPECT_THROW(DateTimeToMsgText(std::numeric_limits<double>::infinity()), std::out_of_range);
}

}  // namespace
}  // namespace qw
