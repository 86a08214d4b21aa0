// The customers' LAN from the settings: router mode's address, the LAN adapter's address
// in access-point mode (a veth adapter in a namespace of the test's own) and the hosts'
// MACs from the kernel's neighbour table.
#include "portal/PortalLanSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "CommonQuaywise/ServerConfig.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"
#include "platform/Process.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

class PortalLanSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(std::make_unique<TServerConfig>());
    ServerConfig->HotspotEnabled = true;
  }
  void TearDown() override {
    ServerConfig.Reset();
    netns_.reset();
  }
  // Moves this thread to a namespace of its own; false when it cannot be made (says why).
  bool OwnNamespace(std::string& why) {
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    why = netns_->Why();
    if (why.empty() && !netns_->Enter()) why = "entering the namespace failed";
    return why.empty();
  }

  TPortalLanSettings lan_;
  std::optional<test::TestNetns> netns_;
};

TEST_F(PortalLanSettingsTest, RouterModeTakesTheRoutersAddressOnTheCustomersNetwork) {
  ServerConfig->AccessPointMode = false;
  ServerConfig->IPRouterLANStr = " 10.1.2.1 ";
  EXPECT_EQ(lan_.LanAddress(), "10.1.2.1");
  EXPECT_EQ(lan_.LanPrefixLength(), 24);
  EXPECT_TRUE(lan_.Running());
  ServerConfig->HotspotEnabled = false;
  EXPECT_FALSE(lan_.Running());
  ServerConfig->HotspotEnabled = true;
  for (const char* bad : {"", "0.0.0.0", "10.1.2", "router.lan", "10.1.2.300"}) {
    ServerConfig->IPRouterLANStr = bad;
    EXPECT_EQ(lan_.LanAddress(), "") << bad;
    EXPECT_FALSE(lan_.Running()) << bad;
  }
}

TEST_F(PortalLanSettingsTest, AccessPointModeTakesTheLanAdaptersAddressAndTheHostsMacs) {
  std::string why;
  if (!OwnNamespace(why)) GTEST_SKIP() << why;
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qwlan0", "type", "veth", "peer", "name", "qwlan1"},
           {"ip", "link", "set", "qwlan0", "up"},
           {"ip", "addr", "add", "10.1.2.1/24", "dev", "qwlan0"},
           {"ip", "neigh", "add", "10.1.2.7", "lladdr", "00:11:22:aa:bb:cc", "dev", "qwlan0", "nud",
            "permanent"}}) {
    ProcessResult r = RunProcess(step);
    ASSERT_EQ(r.exitCode, 0) << step[1] << " " << step[2] << ": " << r.output;
  }
  std::string mac;
  for (const TAdapterFacts& a : ListAdapters())
    if (a.name == "qwlan0") mac = a.mac;
  ASSERT_FALSE(mac.empty());

  ServerConfig->AccessPointMode = true;
  ServerConfig->IPRouterLANStr = "192.168.1.1";  // router mode's, not read here
  ServerConfig->Nic2 = "00-00-5E-00-53-01";      // no such adapter
  EXPECT_EQ(lan_.LanAddress(), "");
  EXPECT_FALSE(lan_.Running());
  ServerConfig->Nic2 = mac;
  EXPECT_EQ(lan_.LanAddress(), "10.1.2.1");
  EXPECT_TRUE(lan_.Running());
  // The MAC as Linux shows it, in the form the gateway takes too.
  std::string colons = ascii::LowerCase(mac);
  std::replace(colons.begin(), colons.end(), '-', ':');
  ServerConfig->Nic2 = colons;
  EXPECT_EQ(lan_.LanAddress(), "10.1.2.1") << colons;
  EXPECT_TRUE(lan_.Running());
  EXPECT_EQ(lan_.HostMac(7), "00-11-22-AA-BB-CC");
  EXPECT_EQ(lan_.HostMac(8), "");
  EXPECT_EQ(lan_.HostMac(0), "");
  EXPECT_EQ(lan_.HostMac(255), "");
}

}  // namespace
}  // namespace qw
