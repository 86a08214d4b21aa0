#include "platform/Random.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(Random, RandomTextUsesOnlyTheAlphabetAndAllOfIt) {
  const std::string alphabet = "ABCXYZ19";
  const std::string text = RandomText(4000, alphabet);
  ASSERT_EQ(text.size(), 4000u);
  std::set<char> seen(text.begin(), text.end());
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
}

TEST(Random, RandomBelowIsRoughlyUniform) {
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; ++i) ++counts.at(RandomBelow(3));
  // Expected 10000 each; 600 is far beyond six standard deviations (about 82).
  for (int c : counts) EXPECT_NEAR(c, 10000, 600);
  EXPECT_EQ(RandomBelow(1), 0u);
  EXPECT_THROW(RandomBelow(0), std::invalid_argument);
}

TEST(Random, SuccessiveDrawsDiffer) {
  std::array<unsigned char, 32> a{}, b{};
  RandomBytes(a.data(), a.size());
  RandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qw
