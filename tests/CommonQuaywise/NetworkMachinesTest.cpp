// The machines of the LAN from a neighbour table, named by reverse look-up.
#include "CommonQuaywise/NetworkMachines.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace qw {
namespace {

const char* const kTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.20     0x1         0x2         00:11:22:33:44:20     *        eth1\n"
    "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth1\n"
    "192.168.1.22     0x1         0x2         00:00:00:00:00:00     *        eth1\n"
    "192.168.1.23     0x1         0x6         00:11:22:33:44:23     *        eth1\n"
    "192.168.1.20     0x1         0x2         00:11:22:33:44:20     *        eth2\n"
    "not-an-address   0x1         0x2         00:11:22:33:44:24     *        eth1\n"
    "192.168.1.25     0x1         0x2         garbage               *        eth1\n";

TEST(NetworkMachines, OnlyResolvedNeighboursEachOnce) {
  EXPECT_EQ(ParseNeighbourAddresses(kTable),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.23"}));
  EXPECT_TRUE(ParseNeighbourAddresses("").empty());
  EXPECT_TRUE(ParseNeighbourAddresses("IP address HW type Flags HW address Mask Device\n").empty());
}

TEST(NetworkMachines, AtMostTheCapOfMachines) {
  std::string table = "IP address HW type Flags HW address Mask Device\n";
  for (size_t i = 0; i < kMaxNetworkMachines + 5; ++i) {
    char row[96];
    std::snprintf(row, sizeof row, "10.1.%zu.%zu 0x1 0x2 02:00:00:00:%02zx:%02zx * eth1\n", i / 256,
                  i % 256, (i + 1) / 256, (i + 1) % 256);
    table += row;
  }
  const auto addresses = ParseNeighbourAddresses(table);
  ASSERT_EQ(addresses.size(), kMaxNetworkMachines);
  EXPECT_EQ(addresses.front(), "10.1.0.0");
  EXPECT_EQ(addresses.back(), "10.1.3.255");
}

TEST(NetworkMachines, NamedByReverseLookupElseByAddress) {
  test::TempDir dir;
  const std::string table = dir.Path() + "/arp";
  test::WriteFile(table, kTable);
  const auto names = ListNetworkMachines(table, [](const std::string& address) {
    return address == "192.168.1.20" ? std::string(" desk-pc.shop.lan\r\n") : std::string();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"desk-pc.shop.lan", "192.168.1.23"}));
  EXPECT_TRUE(ListNetworkMachines(dir.Path() + "/missing", {}).empty());
}

}  // namespace
}  // namespace qw
