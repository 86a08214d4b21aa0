// The login of an outside access gateway's customer in a real browser (Debian's Chromium,
// headless, over tests/browser/PortalBrowser.mjs): a stub of the gateway
// (stub_uam_gateway.py) on an address of its own sends the browser to the real server's
// login form, takes the logon address the answer page sends it to (or, for a router that
// takes a posted form, the form posted to its port 80), asks the server's RADIUS port with
// radclient (CHAP) and sends the browser back with the outcome. The browser, the server and
// the stub run in a network namespace of their own: the browser is 10.77.1.20, outside the
// portal's LAN, and the gateway 10.77.1.1.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/OutsidePeers.h"
#include "support/PortalBrowser.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUamCustomer = "10.77.1.20";
constexpr const char* kGateway = "10.77.1.1";
constexpr const char* kUamBrowserSecret = "s3cretForUamBrowser";
constexpr const char* kRouterNas = "router-posts-form";

class GatewayBrowserTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    if (std::string missing = test::PeersMissing(false); !missing.empty()) GTEST_SKIP() << missing;
    // A walk ends when its last page came; on busy cores that may take minutes.
    ::setenv("QW_BROWSER_SECONDS", "240", 1);
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    if (!netns_->Why().empty()) GTEST_SKIP() << "the gateway's hosts: " << netns_->Why();
    // This thread, and the server, browser and stub it starts, move to the namespace.
    ASSERT_TRUE(netns_->Enter());
    for (const char* host : {kUamCustomer, kGateway})
      ASSERT_EQ(RunProcess({"ip", "addr", "add", std::string(host) + "/32", "dev", "lo"}).exitCode,
                0);
    PrepareInstalledDataFolder();
    ConfigureWeb(std::string("HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
                             "RadiusServerEnabled=1\r\nRadiusSharedSecret=") +
                 kUamBrowserSecret + "\r\n");
  }
  void StartGateway() {
    std::filesystem::create_directories(gatewayDir_);
    gateway_.emplace(
        std::vector<std::string>{test::kDebianPython, test::PeersScript("stub_uam_gateway.py"),
                                 kGateway, "3990", Url("/login.htm", kUamCustomer),
                                 "127.0.0.1:" + std::to_string(TestPort(1812)), kUamBrowserSecret,
                                 kUamCustomer, gatewayDir_},
        dir_.Path() + "/gateway.log");
    ASSERT_TRUE(test::WaitUntil(
        [this] { return std::filesystem::exists(gatewayDir_ + "/ready") || !gateway_->Running(); },
        120s));
    ASSERT_TRUE(gateway_->Running()) << test::ReadFile(dir_.Path() + "/gateway.log");
  }
  void TearDown() override {
    gateway_.reset();
    netns_.reset();
  }
  std::string MainDb() const {
    return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  }
  // The steps of a customer sent by the gateway to the login form who logs in, up to the
  // page of the given title (the gateway's outcome), read as name; without a title, up to
  // the click. The form is waited for by its title: the load of a page reached by a refresh
  // may end the wait for the next one.
  std::string LogIn(const std::string& nas, const std::string& password,
                    const std::string& title = "", const std::string& name = "") const {
    std::string steps = "{\"go\":\"http://" + std::string(kGateway) + ":3990/start?nasid=" + nas +
                        "\"},{\"title\":\"Internet access\"},";
    steps += "{\"fill\":{\"#UserID\":\"demo2026\",\"#PasswordText\":\"" + password +
             "\"}},{\"click\":\"form[name=formAccount] button\"}";
    if (!title.empty()) steps += ",{\"title\":\"" + title + "\"},{\"read\":\"" + name + "\"}";
    return steps;
  }

  // The part of the walk's output that one page's name starts.
  static std::string PageOf(const std::string& walk, const std::string& name) {
    const size_t from = walk.find("\"" + name + "\":{");
    return from == std::string::npos ? std::string()
                                     : walk.substr(from, walk.find('}', from) - from);
  }

  std::optional<test::TestNetns> netns_;
  test::TempDir dir_;
  std::string gatewayDir_ = dir_.Path() + "/gateway";
  std::optional<test::ChildProcess> gateway_;
};

TEST_F(GatewayBrowserTest, TheGatewaysCustomerLogsInThroughTheRealServer) {
  // The first start makes the database; a second location, whose router takes the login
  // as a posted form, goes in before the server that the browser uses reads the locations.
  {
    auto first = Start();
    ASSERT_TRUE(WaitForWeb()) << Log() << Output();
    first->Signal(SIGTERM);
    ASSERT_TRUE(first->WaitForExit(60s).has_value());
  }
  test::FirstRow(MainDb(), std::string("Insert Into Locations (Description, NASIdentifier, "
                                       "LocalLan, StaticIP, Hostname, DeviceType, Enabled, IP3) "
                                       "Values ('router', '") +
                               kRouterNas + "', 0, 0, '', 2, 1, 61)");
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil(
      [this] { return test::RawHttpClient(WebPort(), kUamCustomer, kUamCustomer).Connected(); },
      120s))
      << Log() << Output();
  StartGateway();
  const std::string nas = test::FirstRow(MainDb(), "Select NASIdentifier From Locations").at(0);
  const std::vector<std::string> name =
      test::FirstRow(MainDb(), "Select Name, LastName From Users Where Login='demo2026'");
  ASSERT_EQ(name.size(), 2u);
  const std::string walk =
      test::WalkInBrowser(dir_.Path(), LogIn(nas, "guess", "Login failed", "refused") + "," +
                                           LogIn(nas, "demo26", "Login successful", "accepted"));
  ASSERT_FALSE(walk.empty()) << Log() << test::ReadFile(dir_.Path() + "/gateway.log");
  const std::string refused = PageOf(walk, "refused");
  EXPECT_NE(refused.find("res=failed&reply="), std::string::npos) << walk;
  const std::string accepted = PageOf(walk, "accepted");
  EXPECT_NE(accepted.find("res=success&uid=demo2026"), std::string::npos) << walk;
  EXPECT_NE(accepted.find(name[0] + " " + name[1]), std::string::npos) << walk;
  EXPECT_NE(walk.find("\"dialogs\":0"), std::string::npos) << walk;
  // The form as the page posted it: the login and the password's digest.
  // The router's form, for the customer logged in by then: the router hears from the RADIUS
  // service that he already is (his login leads the reply, as after a right password).
  const std::string router =
      test::WalkInBrowser(dir_.Path(), LogIn(kRouterNas, "demo26", "Login failed", "router"));
  ASSERT_FALSE(router.empty()) << test::ReadFile(dir_.Path() + "/gateway.log");
  EXPECT_NE(PageOf(router, "router").find("res=failed&reply=demo2026%2523"), std::string::npos)
      << router;
  ASSERT_TRUE(test::WaitUntil(
      [this] { return std::filesystem::exists(gatewayDir_ + "/login-1.req"); }, 120s));
  const std::string form = test::ReadFile(gatewayDir_ + "/login-1.req");
  EXPECT_EQ(UpperCase(form),
            UpperCase("username=demo2026&password=" + ComputePasswordMD5("demo26")))
      << form;
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
