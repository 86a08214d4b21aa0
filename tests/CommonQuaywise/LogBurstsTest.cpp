// Log floods kept to one line per key and burst, with a count.
#include "CommonQuaywise/LogBursts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = TLogBursts::Clock;

TEST(LogBursts, OneLinePerKeyAndBurstThenTheCount) {
  std::vector<std::string> lines;
  {
    TLogBursts bursts(10s, [&](const std::string& line) { lines.push_back(line); });
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      bursts.Note("Refused from 10.0.0.1", "Refused from 10.0.0.1:" + std::to_string(i), t0);
    bursts.Note("Refused from 10.0.0.2", "Refused from 10.0.0.2:7", t0 + 1s);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Refused from 10.0.0.1:0", "Refused from 10.0.0.2:7"}));
    bursts.Flush(t0 + 10s);  // the first burst ends; the second is still open
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Refused from 10.0.0.1: 999 more in 10 s");
    // A new burst of the first key starts with a line of its own.
    bursts.Note("Refused from 10.0.0.1", "Refused from 10.0.0.1:5000", t0 + 12s);
    bursts.Note("Refused from 10.0.0.1", "Refused from 10.0.0.1:5001", t0 + 12s);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Refused from 10.0.0.1:5000");
  }
  // Going away tells what is still counted; a burst of one line adds nothing.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].rfind("Refused from 10.0.0.1: 1 more in ", 0), 0u) << lines[4];
}

TEST(LogBursts, ManyKeysShareOneBurstPastTheBound) {
  size_t written = 0;
  TLogBursts bursts(10s, [&](const std::string&) { ++written; });
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5000; ++i) bursts.Note("key " + std::to_string(i), "line", t0);
  EXPECT_LE(bursts.OpenBursts(), TLogBursts::kMaxOpenBursts);
  EXPECT_LE(written, TLogBursts::kMaxOpenBursts);
}

}  // namespace
}  // namespace qw
