// A quota of things a peer may add, counted per key by several counters at once.
#include "sessions/RateQuota.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

TRateQuota Quota(int32_t perWorkstation, int32_t perAddress,
                 TFailureThrottle::TTime window = std::chrono::hours(1)) {
  return TRateQuota({{perWorkstation, window, 4096, "orders from that workstation"},
                     {perAddress, window, 4096, "orders from there"}});
}

TEST(RateQuota, RefusesWithTheFirstFullCounterAndARefusalCountsNowhere) {
  TRateQuota quota = Quota(2, 3);
  struct Step {
    const char* workstation;
    const char* address;
    const char* why;  // empty: taken
  };
  const std::vector<Step> steps = {
      {"pc:1", "10.0.0.1", ""},
      {"pc:1", "10.0.0.1", ""},
      {"pc:1", "10.0.0.1", "more than 2 orders from that workstation"},
      {"pc:1", "10.0.0.1", "more than 2 orders from that workstation"},
      // The refusals above did not count for the address: one more is left there.
      {"pc:2", "10.0.0.1", ""},
      {"pc:2", "10.0.0.1", "more than 3 orders from there"},
      // Nor did this one count for pc:3.
      {"pc:3", "10.0.0.2", ""},
      {"pc:3", "10.0.0.2", ""},
      {"pc:3", "10.0.0.2", "more than 2 orders from that workstation"},
      // Both full: the first counter's reason.
      {"pc:1", "10.0.0.1", "more than 2 orders from that workstation"},
  };
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(quota.Take({steps[i].workstation, steps[i].address}), steps[i].why) << "step " << i;
}

TEST(RateQuota, ALimitOfZeroOrLessCountsNothing) {
  for (int32_t limit : {0, -1}) {
    TRateQuota quota = Quota(limit, 1);
    EXPECT_EQ(quota.Take({"pc:1", "10.0.0.1"}), "");
    EXPECT_EQ(quota.Take({"pc:1", "10.0.0.2"}), "") << "limit " << limit;
    EXPECT_EQ(quota.Take({"pc:1", "10.0.0.1"}), "more than 1 orders from there");
  }
}

TEST(RateQuota, AFullCounterTakesAgainOnceItsWindowPassed) {
  TRateQuota quota = Quota(1, 100, 200ms);
  ASSERT_EQ(quota.Take({"pc:1", "10.0.0.1"}), "");
  ASSERT_NE(quota.Take({"pc:1", "10.0.0.1"}), "");
  EXPECT_TRUE(test::WaitUntil([&] { return quota.Take({"pc:1", "10.0.0.1"}).empty(); }, 20s));
}

TEST(RateQuota, TakesOneKeyACounter) {
  TRateQuota quota = Quota(1, 1);
  EXPECT_THROW(quota.Take({"pc:1"}), std::logic_error);
}

}  // namespace
}  // namespace qw
