// Log floods kept to one line per key and burst, with a count.
#include "CommonQuaywise/LogBursts.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Spoofed sources: every event a key of its own, for longer than a window. The table
// fills, and what does not fit folds into one count line per window; nothing is lost.
TEST(LogBursts, AFloodOfDistinctKeysPastTheTableWritesOneCountLinePerWindow) {
  std::vector<std::string> lines;
  constexpr size_t kEvents = 200000;
  {
    TLogBursts bursts(10s, [&](const std::string& line) { lines.push_back(line); });
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < kEvents; ++i)
      bursts.Note("Dropped from 10." + std::to_string(i), "dropped " + std::to_string(i),
                  t0 + std::chrono::microseconds(200 * i));  // 40 s in all
  }
  size_t firstLines = 0, counted = 0, countLines = 0;
  const std::string prefix = "Further log lines of many peers: ";
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      ++countLines;
      counted += std::stoul(line.substr(prefix.size()));
    } else {
      ASSERT_EQ(line.rfind("dropped ", 0), 0u) << line;
      ++firstLines;
    }
  }
  // Four whole windows and the rest: a table's worth of first lines and one count each.
  EXPECT_LE(countLines, 5u);
  EXPECT_GE(countLines, 4u);
  EXPECT_LE(firstLines, 5 * TLogBursts::kMaxOpenBursts);
  EXPECT_EQ(firstLines + counted, kEvents);
  EXPECT_LT(lines.size(), 6000u);
}

// A key whose burst is open keeps counting while the table is full.
TEST(LogBursts, AnOpenBurstCountsOnWhileTheTableIsFull) {
  std::vector<std::string> lines;
  TLogBursts bursts(10s, [&](const std::string& line) { lines.push_back(line); });
  const Clock::time_point t0 = Clock::now();
  bursts.Note("first", "first line", t0);
  for (size_t i = 0; i < 2 * TLogBursts::kMaxOpenBursts; ++i)
    bursts.Note("key " + std::to_string(i), "line", t0);
  bursts.Note("first", "first again", t0 + 1s);
  bursts.Flush(t0 + 10s);
  EXPECT_EQ(lines.front(), "first line");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "first: 1 more in 10 s"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Further log lines of many peers: " +
                          std::to_string(TLogBursts::kMaxOpenBursts + 1) + " more in 10 s"),
            lines.end());
  EXPECT_EQ(lines.size(), TLogBursts::kMaxOpenBursts + 2);
  EXPECT_EQ(bursts.OpenBursts(), 0u);
}

// One reason, ever new senders: a few senders get their line, the rest of the group only
// its count, one line per window; a sender whose burst is open counts in its own line, and
// other groups and ungrouped keys are not concerned.
TEST(LogBursts, ManySendersOfOneReasonFoldIntoOneCountLinePerWindow) {
  std::vector<std::string> lines;
  {
    TLogBursts bursts(60s, [&](const std::string& line) { lines.push_back(line); });
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3000; ++i) {
      const std::string sender = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      bursts.NoteGrouped("Dropped (bad secret)", "Dropped from " + sender,
                         "dropped from " + sender + " (bad secret)",
                         t0 + std::chrono::milliseconds(i));
    }
    bursts.NoteGrouped("Dropped (bad secret)", "Dropped from 10.0.0.0", "again", t0 + 5s);
    bursts.NoteGrouped("Dropped (unknown location)", "Dropped from 10.9.9.9", "unknown", t0 + 5s);
    bursts.Note("Refused from 10.1.1.1", "refused", t0 + 5s);
    EXPECT_EQ(lines.size(), TLogBursts::kLinesPerGroup + 2);
    bursts.Flush(t0 + 61s);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Dropped (bad secret): " +
                            std::to_string(3000 - TLogBursts::kLinesPerGroup) + " more in 61 s"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Dropped from 10.0.0.0: 1 more in 61 s"),
              lines.end());
    // A new window writes a few lines again.
    const size_t before = lines.size();
    for (int i = 0; i < 100; ++i)
      bursts.NoteGrouped("Dropped (bad secret)", "Dropped from 10.2." + std::to_string(i),
                         "later " + std::to_string(i), t0 + 70s);
    EXPECT_EQ(lines.size(), before + TLogBursts::kLinesPerGroup);
  }
  EXPECT_EQ(lines.front(), "dropped from 10.0.0.0 (bad secret)");
  EXPECT_EQ(lines.back().rfind("Dropped (bad secret): " +
                                   std::to_string(100 - TLogBursts::kLinesPerGroup) + " more in ",
                               0),
            0u)
      << lines.back();
  EXPECT_LT(lines.size(), 20u);
}

}  // namespace
}  // namespace qw
