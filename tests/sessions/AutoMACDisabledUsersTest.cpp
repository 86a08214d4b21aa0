#include "sessions/AutoMACDisabledUsers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qw {
namespace {

TEST(AutoMACDisabledUsersTest, EverySpellingOfOneMacIsOneEntry) {
  TAutoMACDisabledUsers list;
  list.Add("00:1a:2b:3c:4d:5e");
  list.Add("00-1A-2B-3C-4D-5E");
  list.Add(" 00-1a-2b-3c-4d-5e ");
  EXPECT_EQ(list.Count(), 1u);
  for (const char* spelling : {"00-1A-2B-3C-4D-5E", "00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e"})
    EXPECT_TRUE(list.Contains(spelling)) << spelling;
  EXPECT_FALSE(list.Contains("00-1A-2B-3C-4D-5F"));
  list.Remove("00:1a:2b:3c:4d:5e");
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.Contains("00-1A-2B-3C-4D-5E"));
}

TEST(AutoMACDisabledUsersTest, BlankMacsAreNeverListed) {
  TAutoMACDisabledUsers list;
  list.Add("");
  list.Add("   ");
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.Contains(""));
  list.Remove("");  // nothing to remove, nothing raised
}

TEST(AutoMACDisabledUsersTest, TheOldestEntryGivesWayWhenFull) {
  TAutoMACDisabledUsers list;
  for (size_t i = 0; i <= TAutoMACDisabledUsers::kMaxEntries; ++i)
    list.Add("M" + std::to_string(i));
  EXPECT_EQ(list.Count(), TAutoMACDisabledUsers::kMaxEntries);
  EXPECT_FALSE(list.Contains("M0"));
  EXPECT_TRUE(list.Contains("M1"));
  EXPECT_TRUE(list.Contains("M" + std::to_string(TAutoMACDisabledUsers::kMaxEntries)));
}

TEST(AutoMACDisabledUsersTest, PagesAndMessagesUseItFromTheirThreads) {
  TAutoMACDisabledUsers list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string mac = "00-00-00-00-0" + std::to_string(t) + "-" + std::to_string(i % 50);
        list.Add(mac);
        EXPECT_TRUE(list.Contains(mac));
        if (i % 2) list.Remove(mac);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(list.Count(), 200u);
}

}  // namespace
}  // namespace qw
