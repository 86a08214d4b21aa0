// MAC texts and the adapter look-ups: over given lists, and over the real adapters of a
// network namespace that the test makes for one thread of its own.
#include <unistd.h>

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "platform/NetworkInfo.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

TEST(AdapterLookup, MacTextIsSixUpperCasePairsJoinedByHyphens) {
  struct Case {
    std::array<uint8_t, 6> mac;
    const char* text;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00-1A-2B-3C-4D-5E"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FF-FF-FF-FF-FF-FF"},
      {{0, 0, 0, 0, 0, 0}, "00-00-00-00-00-00"},
      {{0x0a, 0xb0, 0x01, 0x10, 0x9f, 0xf9}, "0A-B0-01-10-9F-F9"},
  };
  for (const Case& c : cases) EXPECT_EQ(MacToText(c.mac), c.text);
}

std::vector<TAdapterFacts> SampleAdapters() {
  return {
      {"tun0", "MS Tunnel Interface Driver", "00-1A-2B-3C-4D-5E", "10.8.0.2", "10.8.0.1"},
      {"eth0", "eth0", "00-00-00-00-00-11", "0.0.0.0", "0.0.0.0"},
      {"wlan0", "wlan0", "00-00-00-00-00-22", "192.168.5.7", "0.0.0.0"},
      {"eth1", "eth1", "00-1A-2B-3C-4D-5E", "192.168.1.20", "192.168.1.1"},
      {"eth2", "eth2", "00-00-00-00-00-33", "172.16.0.4", "172.16.0.1"},
  };
}

TEST(AdapterLookup, MacIsMatchedWithoutCaseOrBlanksSkippingVirtualAdapters) {
  const auto adapters = SampleAdapters();
  struct Case {
    const char* mac;
    int32_t index;
  } cases[] = {
      {"00-1a-2b-3c-4d-5e", 3},  // the tunnel adapter with the same MAC comes first
      {" 00-1A-2B-3C-4D-5E ", 3},
      {"00-00-00-00-00-22", 2},
      {"00-00-00-00-00-44", -1},
      {"001A2B3C4D5E", -1},  // hyphens are not blanks
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(AdapterIndexByMac(adapters, c.mac), c.index) << c.mac;

  std::vector<TAdapterFacts> generic = {
      {"x", "WAN Miniport ADAPTER for generic packets", "00-00-00-00-00-55", "1.2.3.4", "1.2.3.1"}};
  EXPECT_EQ(AdapterIndexByMac(generic, "00-00-00-00-00-55"), -1);
  EXPECT_EQ(AdapterIndexByMac({}, "00-00-00-00-00-55"), -1);
}

TEST(AdapterLookup, FirstAdapterNeedsBothAnAddressAndAGateway) {
  auto adapters = SampleAdapters();
  // The tunnel adapter counts here: only its address and gateway matter.
  EXPECT_EQ(FirstAdapterIP(adapters), "10.8.0.2");
  EXPECT_EQ(FirstAdapterGateway(adapters), "10.8.0.1");
  adapters.erase(adapters.begin());
  EXPECT_EQ(FirstAdapterIP(adapters), "192.168.1.20");
  EXPECT_EQ(FirstAdapterGateway(adapters), "192.168.1.1");
  adapters.resize(3);
  adapters[2].gateway = "0.0.0.0";
  EXPECT_EQ(FirstAdapterIP(adapters), "");
  EXPECT_EQ(FirstAdapterGateway(adapters), "");
}

TEST(AdapterLookup, DefaultGatewaysAreReadFromTheRouteTable) {
  // As the kernel writes it on this (little-endian) machine.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t010010AC\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
      "eth2\t00000000\t010010AC\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "eth3\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth4\t00000000\tZZZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"      // gateway unreadable
      "eth5\t00000000\t0100000A\t0003\t0\t0\tx\t00000000\t0\t0\t0\n"  // metric unreadable
      "broken line\n";
  const auto gateways = ParseDefaultGateways(table);
  EXPECT_EQ(gateways,
            (std::map<std::string, std::string>{{"eth0", "192.168.1.2"}, {"eth3", "10.0.0.1"}}));
  EXPECT_TRUE(ParseDefaultGateways("").empty());
  // The rows themselves, addresses in host order.
  const auto routes = ParseRouteTable(table);
  ASSERT_EQ(routes.size(), 6u);  // the heading, eth4, eth5 and the broken line left out
  EXPECT_EQ(routes[2].adapter, "eth0");
  EXPECT_EQ(routes[2].destination, 0xC0A80100u);
  EXPECT_EQ(routes[2].mask, 0xFFFFFF00u);
  EXPECT_EQ(routes[2].metric, 100);
  EXPECT_EQ(routes[5].gateway, 0x0A000001u);
  EXPECT_EQ(routes[5].flags, 3u);
}

TEST(AdapterLookup, OnlyCompleteNeighbourEntriesGiveAMac) {
  constexpr const char* kNeighbours =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:0d:0e:0f     *        eth0\n"
      "192.168.1.50     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.51     0x1         0x6         02:00:00:00:00:51     *        eth0\n"
      "192.168.1.52     0x1         0x2         02:00:00:00:00        *        eth0\n"
      "192.168.1.53     0x1         0x2         00:00:00:00:00:00     *        eth0\n";
  using Mac = std::array<uint8_t, 6>;
  EXPECT_EQ(ParseNeighbourMac(kNeighbours, 0xC0A80101u), (Mac{0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(ParseNeighbourMac(kNeighbours, 0xC0A80133u), (Mac{2, 0, 0, 0, 0, 0x51}));
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A80132u));  // incomplete
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A80134u));  // cut short
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A80135u));  // no address
  EXPECT_FALSE(ParseNeighbourMac(kNeighbours, 0xC0A8010Bu));  // "192.168.1.11" is no prefix match
  EXPECT_FALSE(ParseNeighbourMac("", 0xC0A80101u));

  // The system's look-up by dotted address gives the MAC in the sessions' form.
  test::TempDir dir;
  test::WriteFile(dir / "arp", kNeighbours);
  EXPECT_EQ(NeighbourMacAddress("192.168.1.1", dir / "arp"), "AA-BB-CC-0D-0E-0F");
  EXPECT_EQ(NeighbourMacAddress("192.168.1.50", dir / "arp"), "");
  EXPECT_EQ(NeighbourMacAddress("not an address", dir / "arp"), "");
  EXPECT_EQ(NeighbourMacAddress("192.168.1.1", dir / "missing"), "");
}

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << r.error;
  return r.exited && r.exitCode == 0;
}

TEST(AdapterLookup, TheMachinesAdaptersAreListedWithAddressAndGateway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!FindExecutable("ip")) GTEST_SKIP() << "ip (iproute2) is missing";
  std::vector<TAdapterFacts> adapters;
  TAdapterAddresses qwa1, missing, unnamed;
  const std::string failure = test::InPrivateNetwork([&] {
    ASSERT_TRUE(Ip({"link", "set", "lo", "up"}));
    // The peer is made first, so it comes first in the kernel's order.
    ASSERT_TRUE(Ip({"link", "add", "qwa1", "type", "veth", "peer", "name", "qwa0"}));
    ASSERT_TRUE(Ip({"link", "set", "qwa0", "address", "02:1a:2b:3c:4d:5e"}));
    ASSERT_TRUE(Ip({"link", "set", "qwa1", "address", "02:00:00:00:00:01"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.77.0.2/24", "dev", "qwa1"}));
    ASSERT_TRUE(Ip({"link", "set", "qwa0", "up"}));
    ASSERT_TRUE(Ip({"link", "set", "qwa1", "up"}));
    ASSERT_TRUE(Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "qwa1"}));
    adapters = ListAdapters();
    qwa1 = ReadAdapterAddresses("qwa1");
    missing = ReadAdapterAddresses("qw-no-such-adapter");
    unnamed = ReadAdapterAddresses("");
  });
  ASSERT_EQ(failure, "");
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(adapters.size(), 2u);  // loopback left out
  std::sort(adapters.begin(), adapters.end(),
            [](const TAdapterFacts& a, const TAdapterFacts& b) { return a.name < b.name; });
  EXPECT_EQ(adapters[0].name, "qwa0");
  EXPECT_EQ(adapters[0].description, "qwa0");
  EXPECT_EQ(adapters[0].mac, "02-1A-2B-3C-4D-5E");
  EXPECT_EQ(adapters[0].ip, "0.0.0.0");
  EXPECT_EQ(adapters[0].gateway, "0.0.0.0");
  EXPECT_EQ(adapters[1].name, "qwa1");
  EXPECT_EQ(adapters[1].mac, "02-00-00-00-00-01");
  EXPECT_EQ(adapters[1].ip, "10.77.0.2");
  EXPECT_EQ(adapters[1].gateway, "10.77.0.1");
  EXPECT_EQ(AdapterIndexByMac(adapters, "02-1a-2b-3c-4d-5e"), 0);
  EXPECT_EQ(FirstAdapterIP(adapters), "10.77.0.2");
  EXPECT_EQ(FirstAdapterGateway(adapters), "10.77.0.1");

  // The same adapter by name, in numbers.
  EXPECT_TRUE(qwa1.Found);
  EXPECT_EQ(qwa1.Address, 0x0A4D0002u);
  EXPECT_EQ(qwa1.Netmask, 0xFFFFFF00u);
  EXPECT_EQ(qwa1.Gateway, 0x0A4D0001u);
  EXPECT_EQ(qwa1.Mac, (std::array<uint8_t, 6>{0x02, 0, 0, 0, 0, 0x01}));
  EXPECT_FALSE(missing.Found);
  EXPECT_EQ(missing.Address, 0u);
  EXPECT_FALSE(unnamed.Found);
}

}  // namespace
}  // namespace qw
