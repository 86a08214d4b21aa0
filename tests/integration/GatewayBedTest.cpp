// The real server as the hotspot gateway of the namespace test bed: it runs inside the
// gateway's namespace on its two adapters, its DHCP server leases the customer an address,
// its redirection sends the customer's web request to the portal until a login over the
// command port opens a session for the customer's address, the session's counter grows by
// what the customer sends, and a logout blocks the customer again.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "gateway/TestBed.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

constexpr const char* kInetPage = "http://198.51.100.1/index.html";
constexpr const char* kInetPageText = "quaywise test bed page";

std::string ValueOf(const std::string& reply, const std::string& name) {
  return TEnStringList(reply).Values(name);
}

// A byte total of iperf3's JSON report ("sum_sent", "sum_received"); 0 when missing.
double IperfBytes(const std::string& json, const std::string& total) {
  std::smatch m;
  if (!std::regex_search(json, m,
                         std::regex("\"" + total + "\":\\s*\\{[^}]*?\"bytes\":\\s*([0-9]+)")))
    return 0;
  return std::stod(m[1].str());
}

class GatewayOnTheTestBed : public test::ServerFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "iperf3", "nft"})
      if (!FindExecutable(tool) && !FindExecutable(std::string("/usr/sbin/") + tool))
        GTEST_SKIP() << tool << " is not installed";
    if (!FindExecutable("dnsmasq") && !FindExecutable("/usr/sbin/dnsmasq"))
      GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
    bed_ = std::make_unique<test::TestBed>();
    if (!bed_->Why().empty()) GTEST_SKIP() << bed_->Why();
    // The server has the gateway's namespace to itself: its standard ports.
    portOffset_ = 0;
    ASSERT_TRUE(bed_->Enter("gw"));
    PrepareInstalledDataFolder();
    std::filesystem::copy(test::SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    PrepareDemoCustomer();
  }
  void TearDown() override {
    if (bed_) bed_->Leave();
  }

  // A first start creates the database; the demo customer then may use the hotspot and
  // pays by traffic, so that its session shows the bytes counted.
  void PrepareDemoCustomer() {
    auto server = Start();
    FrameClient c = Connect(*server);
    ASSERT_TRUE(c.Valid());
    c.Close();
    Stop(*server);
    ExecuteOnDatabase(
        "UPDATE Users SET WIFIAccess=1, NavigationMode=2, AvailableKB=10000000 "
        "WHERE Login='demo2026'");
  }

  std::string AdapterMac(const std::string& adapter) {
    std::string text;
    EXPECT_TRUE(bed_->Exec("gw", {"cat", "/sys/class/net/" + adapter + "/address"}, &text));
    return text.substr(0, 17);
  }

  void WriteGatewaySettings(int redirectMode) {
    test::WriteFile(Data("QuaywiseServer.ini"),
                    "[Misc]\r\nHotspotEnabled=1\r\nAccessPointMode=1\r\nUsaDCHPServer=1\r\n"
                    "DHCPStartIP=50\r\nDCHPDNSServer1=198.51.100.1\r\nUseInternalNAT=1\r\n"
                    "HostsAllowed=\r\n"
                    "RedirectMode=" +
                        std::to_string(redirectMode) + "\r\nNic1=" + AdapterMac("wan0") +
                        "\r\nNic2=" + AdapterMac("lan0") + "\r\n");
  }

  // curl from the customer: its output with the headers, "" when nothing came.
  std::string CustomerGet(const std::string& url, int seconds = 5) {
    std::string out;
    bed_->Exec("c1", {"curl", "-s", "-i", "--max-time", std::to_string(seconds), url}, &out);
    return out;
  }
  bool CustomerPings() {
    return bed_->Exec("c1", {"busybox", "ping", "-c", "2", "-W", "1", "198.51.100.1"});
  }
  // The session's traffic in KB, as the server reports it to the customer's client.
  long TrafficKB(FrameClient& c, const std::string& idUser) {
    const std::string status = c.Request("TipoMessaggio=12\r\nIDUser=" + idUser, 30s);
    const std::string kb = ValueOf(status, "TrafficoGenerato");
    EXPECT_FALSE(kb.empty()) << status;
    return kb.empty() ? -1 : std::stol(kb);
  }

  std::unique_ptr<test::TestBed> bed_;
};

TEST_P(GatewayOnTheTestBed, ACustomerIsSentToThePortalUntilLoggedInAndCountedWhileItIs) {
  const int mode = GetParam();
  WriteGatewaySettings(mode);
  auto server = Start();
  FrameClient c = Connect(*server);
  ASSERT_TRUE(c.Valid());

  // A lease from the pool, with this server as router and the configured DNS.
  std::map<std::string, std::string> lease = bed_->Lease(1);
  ASSERT_FALSE(lease["ip"].empty()) << "no lease\n" << Log() << Output();
  const std::string ip = lease["ip"];
  EXPECT_TRUE(
      std::regex_match(ip, std::regex("10\\.1\\.2\\.([5-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4])")))
      << ip;
  EXPECT_EQ(lease["router"], "10.1.2.1");
  EXPECT_EQ(lease["dns"], "198.51.100.1");

  // Not logged in: the web request lands on the portal's login page, nothing else passes
  // but DNS.
  // (The local web server's first answer may take a while: its first page is built then.)
  const std::string before = CustomerGet(kInetPage, mode == 0 ? 20 : 5);
  if (mode == 1) {
    EXPECT_TRUE(std::regex_search(
        before, std::regex("^HTTP/1\\.1 302 Temporary Redirect\r\n"
                           "Location: http://10\\.1\\.2\\.1/login\\.htm\\?Par=[0-9]{1,3}\r\n")))
        << before << Log();
  } else {
    // The server's own web server answered, in place of the one asked for.
    EXPECT_NE(before.find("\r\nServer: Webserver\r\n"), std::string::npos) << before << Log();
  }
  EXPECT_EQ(before.find(kInetPageText), std::string::npos) << before;
  EXPECT_FALSE(CustomerPings());
  EXPECT_TRUE(bed_->Exec("c1", {"busybox", "nslookup", "-type=a", "shop.test", "198.51.100.1"}))
      << "DNS to the configured server passes";

  // A login for the customer's address, as the hotspot devices' clients ask it.
  const std::string login =
      c.Request("TipoMessaggio=10\r\nIP=" + ip +
                    "\r\nLogin=demo2026\r\nPassword=" + ComputePasswordMD5("demo26"),
                30s);
  const std::string idUser = ValueOf(login, "IDUser");
  ASSERT_FALSE(idUser.empty()) << login << Log();
  ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login;

  // The device's client: the session's workstation row is named after its address.
  FrameClient device = Connect(*server);
  const std::string hello = device.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + ip +
                                           "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE");
  EXPECT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;

  const std::string after = CustomerGet(kInetPage);
  EXPECT_NE(after.find(kInetPageText), std::string::npos) << after << Log();
  EXPECT_TRUE(CustomerPings());

  // An iperf3 upload: the session counts what crossed, with its headers (a few percent),
  // and no more than what was sent.
  const long kbBefore = TrafficKB(device, idUser);
  std::string iperf;
  EXPECT_TRUE(bed_->Exec(
      "c1", {"iperf3", "-c", "198.51.100.1", "-n", "4M", "--connect-timeout", "3000", "-J"},
      &iperf))
      << iperf;
  const long grown = TrafficKB(device, idUser) - kbBefore;
  const double sent = IperfBytes(iperf, "sum_sent");
  const double received = IperfBytes(iperf, "sum_received");
  ASSERT_GT(received, 1024 * 1024) << iperf;
  EXPECT_GE(grown, static_cast<long>(received / 1024)) << iperf;
  EXPECT_LE(grown, static_cast<long>(sent * 1.10 / 1024) + 16) << iperf;

  // Logged out: blocked again.
  const std::string logout = device.Request("TipoMessaggio=11\r\nIDUser=" + idUser, 30s);
  EXPECT_EQ(logout.find("ErrorMsg="), std::string::npos) << logout;
  const std::string again = CustomerGet(kInetPage);
  EXPECT_EQ(again.find(kInetPageText), std::string::npos) << again;
  if (mode == 1) {
    EXPECT_NE(again.find("302 Temporary Redirect"), std::string::npos) << again;
  }
  EXPECT_FALSE(CustomerPings());

  device.Close();
  c.Close();
  Stop(*server);
  EXPECT_EQ(Log().find("Unable to start internal DCHP server"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(RedirectModes, GatewayOnTheTestBed, ::testing::Values(1, 0),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

}  // namespace
}  // namespace qw
