#include "platform/AdapterInfo.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

constexpr const char* kRoutes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth1\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
    "eth3\t00000000\tZZZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

TEST(AdapterInfo, TheDefaultGatewayOfAnAdapter) {
  EXPECT_EQ(ParseDefaultGateway(kRoutes, "eth0"), 0xC0A80101u);
  EXPECT_EQ(ParseDefaultGateway(kRoutes, "eth1"), 0u);
  EXPECT_EQ(ParseDefaultGateway(kRoutes, "eth2"), 0u);
  EXPECT_EQ(ParseDefaultGateway(kRoutes, "eth3"), 0u);
  EXPECT_EQ(ParseDefaultGateway(kRoutes, "eth"), 0u);
  EXPECT_EQ(ParseDefaultGateway("", "eth0"), 0u);
}

TEST(AdapterInfo, OnlyCompleteNeighbourEntriesGiveAMac) {
  constexpr const char* kNeighbours =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:0d:0e:0f     *        eth0\n"
      "192.168.1.50     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.51     0x1         0x6         02:00:00:00:00:51     *        eth0\n"
      "192.168.1.52     0x1         0x2         02:00:00:00:00        *        eth0\n";
  using Mac = std::array<uint8_t, 6>;
  EXPECT_EQ(ParseNeighbourMac(kNeighbours, 0xC0A80101u), (Mac{0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(ParseNeighbourMac(kNeighbours, 0xC0A80133u), (Mac{2, 0, 0, 0, 0, 0x51}));
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A80132u));  // incomplete
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A80134u));  // cut short
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A8010Bu));  // "192.168.1.11" is no prefix match
}

TEST(AdapterInfo, AnAdapterThatDoesNotExistIsNotFound) {
  TAdapterFacts facts = ReadAdapterFacts("qw-no-such-adapter");
  EXPECT_FALSE(facts.Found);
  EXPECT_EQ(facts.Address, 0u);
  EXPECT_FALSE(ReadAdapterFacts("").Found);
}

}  // namespace
}  // namespace qw
