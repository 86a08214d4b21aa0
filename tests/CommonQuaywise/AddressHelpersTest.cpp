#include "CommonQuaywise/AddressHelpers.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(ParseIPv4, ReadsFourDecimalOctets) {
  using Octets = std::array<uint8_t, 4>;
  struct Case {
    std::string text;
    std::optional<Octets> octets;
  } cases[] = {
      {"192.168.1.10", Octets{192, 168, 1, 10}},
      {" 10.0.0.1\r\n", Octets{10, 0, 0, 1}},
      {"0.0.0.0", Octets{0, 0, 0, 0}},
      {"255.255.255.255", Octets{255, 255, 255, 255}},
      {"010.1.1.1", Octets{10, 1, 1, 1}},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.text), c.octets) << c.text;
}

TEST(IPStrToDWord, PutsTheFirstOctetInTheLowestByte) {
  EXPECT_EQ(IPStrToDWord("1.2.3.4"), 0x04030201u);
  EXPECT_EQ(IPStrToDWord("192.168.0.254"), 0xFE00A8C0u);
  EXPECT_EQ(IPStrToDWord("nonsense"), 0u);
}

TEST(Resolve, LocalhostBothWays) {
  EXPECT_EQ(ResolveHostIP("localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveHostAddress("127.0.0.1"), "127.0.0.1");
  std::vector<std::string> list = {"kept"};
  ResolveHostAddresses("localhost", list);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], "kept");
  EXPECT_EQ(list[1], "127.0.0.1");
  EXPECT_FALSE(ResolveIPHostName("127.0.0.1").empty());
  EXPECT_EQ(ResolveHostIP(""), "");
  EXPECT_EQ(ResolveIPHostName("not an address"), "");
}

TEST(GetLocalComputerName, IsAShortUpperCaseName) {
  const std::string name = GetLocalComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

}  // namespace
}  // namespace qw
