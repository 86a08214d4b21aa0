#include "gateway/GatewayHostSetup.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

#include "CommonQuaywise/ErrorLog.h"
#include "gateway/GatewayFrames.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

TGatewayHostPlan Plan() {
  TGatewayHostPlan plan;
  plan.InternetAdapter = "qwa";
  plan.LanAdapter = "qwb";
  plan.LanAddress = test::Ip(10, 9, 8, 1);
  plan.TcpPorts = {9393, 80};
  plan.UdpPorts = {1812, 1813};
  return plan;
}

TEST(GatewayHostSetup, TheRuleSetDropsWithoutRejectOnBothAdapters) {
  const std::string rules = TGatewayHostSetup::BuildRuleSet(Plan());
  EXPECT_NE(rules.find("iifname \"qwa\" jump from_internet"), std::string::npos);
  EXPECT_NE(rules.find("iifname \"qwb\" jump from_lan"), std::string::npos);
  EXPECT_NE(rules.find("tcp dport { 9393, 80 } accept"), std::string::npos);
  EXPECT_NE(rules.find("udp dport { 1812, 1813 } accept"), std::string::npos);
  EXPECT_NE(rules.find("ip daddr != 10.9.8.1 drop"), std::string::npos);
  // Ping and neighbour discovery, in both families.
  EXPECT_NE(rules.find("meta l4proto { icmp, ipv6-icmp } accept"), std::string::npos);
  // The customers' frames for the internet stop before the kernel tracks them; DHCP passes.
  EXPECT_NE(rules.find("hook prerouting priority raw"), std::string::npos);
  EXPECT_NE(rules.find("iifname \"qwb\" ip daddr != 10.9.8.1 meta l4proto != udp drop"),
            std::string::npos);
  EXPECT_NE(rules.find("iifname \"qwb\" ip daddr != 10.9.8.1 udp dport != 67 drop"),
            std::string::npos);
  EXPECT_EQ(rules.find("reject"), std::string::npos);
  for (const char* bad : {"", "eth0\"; flush ruleset; \"", "a b", "averyveryverylongname"}) {
    TGatewayHostPlan plan = Plan();
    plan.LanAdapter = bad;
    EXPECT_THROW(TGatewayHostSetup::BuildRuleSet(plan), std::invalid_argument) << bad;
  }
}

TEST(GatewayHostSetup, ForwardingOnStopsTheStartWithOneLine) {
  test::ScopedDataFolder data;
  test::TempDir dir;
  const std::string forward = test::PutFile(dir, "ip_forward", "1\n");
  TGatewayHostSetup setup(forward);
  EXPECT_FALSE(setup.Prepare(Plan()));
  EXPECT_FALSE(setup.Prepared());
  const std::string log = test::ReadFile(data.File(kErrorLogName));
  EXPECT_NE(log.find("IP forwarding is on (net.ipv4.ip_forward=1)"), std::string::npos) << log;
  EXPECT_NE(log.find("\",\"0\"\r\n"), std::string::npos);

  TGatewayHostSetup unreadable(dir / "missing");
  EXPECT_FALSE(unreadable.Prepare(Plan()));

  // IPv4 forwarding off, IPv6 forwarding on: the devices' IPv6 would pass the portal.
  const std::string off = test::PutFile(dir, "ip_forward_off", "0\n");
  const std::string on6 = test::PutFile(dir, "ipv6_forwarding", "1\n");
  TGatewayHostSetup six(off, on6);
  EXPECT_FALSE(six.Prepare(Plan()));
  EXPECT_FALSE(six.Prepared());
  EXPECT_NE(test::ReadFile(data.File(kErrorLogName))
                .find("IPv6 forwarding is on (net.ipv6.conf.all.forwarding=1)"),
            std::string::npos);
}

void SetGro(const std::string& adapter, bool on) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ethtool_value value{ETHTOOL_SGRO, on ? 1u : 0u};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, adapter.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&value);
  ::ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
}

TEST(GatewayHostSetup, InANamespaceTheTableAndOffloadsAreSetAndTheTableGoesAway) {
  test::ScopedDataFolder data;
  test::TestNetns netns;
  if (!netns.Why().empty()) GTEST_SKIP() << netns.Why();
  if (!FindExecutable("nft")) GTEST_SKIP() << "the nft program (nftables) is not installed";
  ASSERT_TRUE(netns.Enter());
  ASSERT_EQ(ReadIpForwarding(), std::optional<bool>(false));
  ASSERT_EQ(ReadIpForwarding(kIp6ForwardPath), std::optional<bool>(false));
  // A table of family ip that an earlier version left is replaced too.
  ASSERT_TRUE(test::TestNetns::Run({"nft", "add", "table", "ip", "quaywise_gateway"}));
  SetGro("qwa", true);
  SetGro("qwb", true);
  ASSERT_TRUE(ReceiveOffloadOn("qwa"));
  {
    TGatewayHostSetup setup;
    ASSERT_TRUE(setup.Prepare(Plan())) << test::ReadFile(data.File(kErrorLogName));
    std::string listing;
    ASSERT_TRUE(
        test::TestNetns::Run({"nft", "list", "table", "inet", "quaywise_gateway"}, &listing));
    EXPECT_NE(listing.find("jump from_internet"), std::string::npos) << listing;
    EXPECT_FALSE(test::TestNetns::Run({"nft", "list", "table", "ip", "quaywise_gateway"}));
    EXPECT_FALSE(ReceiveOffloadOn("qwa"));
    EXPECT_FALSE(ReceiveOffloadOn("qwb"));
    // A second start replaces the table instead of failing on it.
    ASSERT_TRUE(setup.Prepare(Plan()));
  }
  EXPECT_FALSE(test::TestNetns::Run({"nft", "list", "table", "inet", "quaywise_gateway"}));
  std::string all;
  test::TestNetns::Run({"nft", "list", "ruleset"}, &all);
  EXPECT_EQ(all.find("quaywise"), std::string::npos);
}

TEST(GatewayHostSetup, AnAdapterThatDoesNotExistStopsTheStart) {
  test::ScopedDataFolder data;
  test::TestNetns netns;
  if (!netns.Why().empty()) GTEST_SKIP() << netns.Why();
  if (!FindExecutable("nft")) GTEST_SKIP() << "the nft program (nftables) is not installed";
  ASSERT_TRUE(netns.Enter());
  TGatewayHostPlan plan = Plan();
  plan.LanAdapter = "qwmissing";
  TGatewayHostSetup setup;
  EXPECT_FALSE(setup.Prepare(plan));
  EXPECT_FALSE(setup.Prepared());
  EXPECT_NE(test::ReadFile(data.File(kErrorLogName))
                .find("receive offload cannot be switched off on qwmissing"),
            std::string::npos);
}

}  // namespace
}  // namespace qw
