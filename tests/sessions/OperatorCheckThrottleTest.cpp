// Failed operator checks pause the address that made them.
#include "sessions/OperatorCheckThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace qw {
namespace {

using namespace std::chrono_literals;

TEST(OperatorCheckThrottle, PausesAnAddressAfterItsFailures) {
  TOperatorCheckThrottle throttle(3, 60s);
  const auto t0 = TOperatorCheckThrottle::Clock::now();
  struct Step {
    const char* address;
    int seconds;
    bool failed;  // else: the check passed
    bool startsPause;
  };
  const std::vector<Step> steps =
      {
          {"10.0.0.1", 0, true, false},   {"10.0.0.1", 1, true, false},
          {"10.0.0.2", 1, true, false},   {"10.0.0.1", 2, true, true},
          {"10.0.0.2", 70, true, false},  // its first failure is older than the window
          {"10.0.0.2", 71, false, false}, {"10.0.0.2", 72, true, false},
      };
  for (const Step& s : steps) {
    auto now = t0 + std::chrono::seconds(s.seconds);
    if (s.failed)
      EXPECT_EQ(throttle.Failed(s.address, now), s.startsPause) << s.address << " " << s.seconds;
    else
      throttle.Passed(s.address);
  }
  EXPECT_TRUE(throttle.Locked("10.0.0.1", t0 + 61s));
  EXPECT_FALSE(throttle.Locked("10.0.0.1", t0 + 62s));
  EXPECT_FALSE(throttle.Locked("10.0.0.2", t0 + 72s));

  TOperatorCheckThrottle off(0, 60s);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Failed("10.0.0.3", t0));
  EXPECT_FALSE(off.Locked("10.0.0.3", t0));
}

}  // namespace
}  // namespace qw
