#include "CommonQuaywise/ServerPorts.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "support/DataFolder.h"
#include "support/ShopEnvironment.h"

namespace qw {
namespace {

using Ports = std::vector<uint16_t>;

// The configuration of an ini text, with the test port offset set (or not) while it is
// read and its ports listed.
struct PortsOfIni {
  PortsOfIni(const std::string& ini, const char* offset) {
    test::WriteFile(data.File(kServerConfigFileName), ini);
    if (offset) ::setenv(kTestPortOffsetVariable, offset, 1);
    TServerConfig config(test::ShopEnvironment(data.DataFolder(), data.DataFolder()));
    ports = ServerListeningPorts(config);
    ::unsetenv(kTestPortOffsetVariable);
  }
  test::ScopedDataFolder data;
  TServerPorts ports;
};

TEST(ServerPorts, EveryListenerAndTheAdministrationPortsAsTheSettingsGiveThem) {
  struct Case {
    const char* name;
    std::string ini;
    const char* offset;
    Ports tcp, udp;
  } cases[] = {
      {"defaults", "", nullptr, {22, 80, 9393}, {67, 1812, 1813, 5060, 9392}},
      {"moved",
       "[Misc]\r\nRadiusAuthPort=11812\r\nRadiusAcctPort=0\r\nAdministrationPorts=2222, 22 x "
       "70000\r\n[WebServer]\r\nPort=8080\r\n",
       nullptr,
       {22, 2222, 8080, 9393},
       {67, 1813, 5060, 9392, 11812}},
      // The test offset moves what the server listens on, never DHCP or administration.
      {"offset",
       "[WebServer]\r\nPort=8080\r\n",
       "1000",
       {22, 9080, 10393},
       {67, 2812, 2813, 6060, 10392}},
      {"no administration",
       "[Misc]\r\nAdministrationPorts=\r\n",
       nullptr,
       {80, 9393},
       {67, 1812, 1813, 5060, 9392}},
      {"any web port",
       "[WebServer]\r\nPort=0\r\n",
       nullptr,
       {22, 9393},
       {67, 1812, 1813, 5060, 9392}},
  };
  for (const Case& c : cases) {
    PortsOfIni read(c.ini, c.offset);
    EXPECT_EQ(read.ports.Tcp, c.tcp) << c.name;
    EXPECT_EQ(read.ports.Udp, c.udp) << c.name;
  }
  PortsOfIni defaults("", nullptr);
  EXPECT_TRUE(defaults.ports.HasTcp(22));
  EXPECT_TRUE(defaults.ports.HasUdp(5060));
  EXPECT_FALSE(defaults.ports.HasTcp(5060));
  EXPECT_FALSE(defaults.ports.HasUdp(53));
}

TEST(ServerPorts, APortListKeepsPortsAndNamesTheRest) {
  struct Case {
    const char* text;
    Ports ports;
    std::vector<std::string_view> invalid;
  } cases[] = {
      {"22", {22}, {}},
      {" 22 ,2222\t8022 ", {22, 2222, 8022}, {}},
      {"", {}, {}},
      {"0, 65535, 65536, ssh, -22, +22, 22x", {65535}, {"0", "65536", "ssh", "-22", "+22", "22x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> invalid;
    EXPECT_EQ(ParsePortList(c.text, &invalid), c.ports) << c.text;
    EXPECT_EQ(invalid, c.invalid) << c.text;
  }
}

// The host firewall's rules let in the ports of the settings and the administration ports,
// and no fixed list beside them.
TEST(ServerPorts, TheHostFirewallOpensThePortsOfTheSettings) {
  PortsOfIni read(
      "[Misc]\r\nRadiusAuthPort=11812\r\nRadiusAcctPort=11813\r\nAdministrationPorts=22, "
      "2222\r\n[WebServer]\r\nPort=8080\r\n",
      nullptr);
  const std::string script = FirewallScript(true, read.ports);
  EXPECT_NE(script.find("    tcp dport { 22, 2222, 8080, 9393 } accept\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("    udp dport { 67, 5060, 9392, 11812, 11813 } accept\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find(" 1812,"), std::string::npos) << script;
  EXPECT_EQ(script.find(" 80,"), std::string::npos) << script;
  EXPECT_NE(script.find("policy drop"), std::string::npos);
  // Without any port (none configured) the rules stay well formed.
  const std::string none = FirewallScript(true, TServerPorts{});
  EXPECT_EQ(none.find("dport"), std::string::npos) << none;
  EXPECT_NE(none.find("policy drop"), std::string::npos);
}

}  // namespace
}  // namespace qw
