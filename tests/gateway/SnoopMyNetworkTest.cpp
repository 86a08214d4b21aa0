#include "gateway/SnoopMyNetwork.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

TEST(SnoopMyNetwork, WithoutAnAdapterEverythingIsZero) {
  TSnoopMyNetwork network;
  EXPECT_EQ(network.AdapterIndex(), -1);
  EXPECT_EQ(network.StrIP(), "0.0.0.0");
  EXPECT_EQ(network.StrMac(), "000000-000000");
  EXPECT_EQ(network.StrGateway(), "0.0.0.0");
  EXPECT_EQ(network.StrSubnetMask(), "0.0.0.0");
}

class SnoopMyNetworkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_.Why().empty()) GTEST_SKIP() << netns_.Why();
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "qwa", "address", "02:1a:2b:3c:4d:5e"},
             {"ip", "addr", "add", "10.9.8.1/24", "dev", "qwa"},
             {"ip", "route", "add", "default", "via", "10.9.8.254", "dev", "qwa"},
             {"ip", "neigh", "add", "10.9.8.77", "lladdr", "02:00:00:00:00:77", "dev", "qwa", "nud",
              "permanent"}})
      ASSERT_TRUE(netns_.Exec(step)) << step[1] << " " << step[2];
    ASSERT_TRUE(netns_.Enter());
  }
  test::TestNetns netns_;
};

TEST_F(SnoopMyNetworkNetns, ReadsAddressMacGatewayAndMaskOfTheChosenAdapter) {
  TSnoopMyNetwork network;
  network.SetAdapterName("qwa");
  ASSERT_GE(network.AdapterIndex(), 0);
  EXPECT_EQ(network.StrIP(), "10.9.8.1");
  EXPECT_EQ(network.StrMac(), "021A2B-3C4D5E");
  EXPECT_EQ(network.StrGateway(), "10.9.8.254");
  EXPECT_EQ(network.StrSubnetMask(), "255.255.255.0");
  // The other end has a MAC but no address and no route.
  network.SetAdapterName("qwb");
  EXPECT_EQ(network.StrIP(), "0.0.0.0");
  EXPECT_NE(network.StrMac(), "000000-000000");
  EXPECT_EQ(network.StrGateway(), "0.0.0.0");
  network.SetAdapterName("nothing");
  EXPECT_EQ(network.AdapterIndex(), -1);
  EXPECT_EQ(network.StrMac(), "000000-000000");
}

TEST_F(SnoopMyNetworkNetns, ArpLookupReadsTheNeighbourTable) {
  TMacAddress mac{9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(ArpLookup(test::Ip(10, 9, 8, 77), mac));
  EXPECT_EQ(MacToStr(mac), "020000-000077");
  const TMacAddress before = mac;
  EXPECT_FALSE(ArpLookup(test::Ip(10, 9, 8, 99), mac, 300));  // nobody answers
  EXPECT_EQ(mac, before);
  EXPECT_FALSE(ArpLookup(0, mac));
}

}  // namespace
}  // namespace qw
