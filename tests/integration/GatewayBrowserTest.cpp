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
#include "support/Occurrences.h"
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
    ConfigureWeb(Misc());
  }
  // The first start makes the database; a second location, whose router takes the login as
  // a posted form, goes in, and both locations' router is the stub's address, before the
  // server that the browser uses reads the locations. Extra lines for [Misc] then.
  void PrepareLocations(const std::string& misc = "") {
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
    test::FirstRow(MainDb(), std::string("Update Locations Set Hostname='") + kGateway + "'");
    if (!misc.empty()) ConfigureWeb(Misc() + misc);
  }
  static std::string Misc() {
    return std::string(
               "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
               "RadiusServerEnabled=1\r\nRadiusSharedSecret=") +
           kUamBrowserSecret + "\r\n";
  }
  // The server the browser uses, once it answers.
  std::unique_ptr<test::ServerProcess> StartForBrowser() {
    auto server = Start();
    EXPECT_TRUE(test::WaitUntil(
        [this] { return test::RawHttpClient(WebPort(), kUamCustomer, kUamCustomer).Connected(); },
        120s))
        << Log() << Output();
    return server;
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
  PrepareLocations();
  auto server = StartForBrowser();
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

// A link that names another address than the location's router gets the access-denied
// page for either kind of router, not a page that sends the login there; the CHAP
// responses count as login tries, so the guess after the limit never reaches the gateway;
// and a client off the LAN without a gateway's values is denied, not sent round in a loop.
TEST_F(GatewayBrowserTest, ForeignRoutersAreRefusedGuessesThrottledAndNoPageLoops) {
  // Three tries from one address (the login's own limit stays above the guesses made here).
  PrepareLocations("LoginFailuresPerWorkstation=3\r\nLoginFailuresPerLogin=50\r\n");
  constexpr const char* kForeign = "10.77.1.66";  // an address of this namespace, not a router
  ASSERT_EQ(RunProcess({"ip", "addr", "add", std::string(kForeign) + "/32", "dev", "lo"}).exitCode,
            0);
  auto server = StartForBrowser();
  StartGateway();
  const std::string nas = test::FirstRow(MainDb(), "Select NASIdentifier From Locations").at(0);

  const std::string bare = test::WalkInBrowser(
      dir_.Path(), "{\"go\":\"" + Url("/login.htm", kUamCustomer) +
                       "\"},{\"wait\":2000},{\"read\":\"login\"},{\"go\":\"" +
                       Url("/", kUamCustomer) + "\"},{\"wait\":1000},{\"read\":\"root\"}");
  ASSERT_FALSE(bare.empty()) << Log();
  EXPECT_NE(PageOf(bare, "login").find("You can't access this page using IP 10.77.1.20"),
            std::string::npos)
      << bare;
  EXPECT_NE(PageOf(bare, "root").find("You can't access this page"), std::string::npos) << bare;
  EXPECT_NE(bare.find("\"documents\":2}"), std::string::npos) << bare;

  std::string foreign;
  for (const std::string& location : {nas, std::string(kRouterNas)}) {
    foreign += std::string(foreign.empty() ? "" : ",") + "{\"go\":\"" +
               Url("/login.htm?res=notyet&challenge=0123456789abcdef0123456789abcdef&uamip=" +
                       std::string(kForeign) + "&uamport=3990&nasid=" + location,
                   kUamCustomer) +
               "\"},{\"title\":\"Internet access\"},{\"fill\":{\"#UserID\":\"demo2026\","
               "\"#PasswordText\":\"demo26\"}},{\"click\":\"form[name=formAccount] "
               "button\"},{\"read\":\"" +
               location + "\"}";
  }
  const std::string refused = test::WalkInBrowser(dir_.Path(), foreign);
  ASSERT_FALSE(refused.empty()) << Log();
  for (const std::string& location : {nas, std::string(kRouterNas)}) {
    const std::string page = PageOf(refused, location);
    EXPECT_NE(page.find("You can't access this page using IP 10.77.1.20"), std::string::npos)
        << location << ": " << refused;
    EXPECT_NE(page.find("NAS Identifer"), std::string::npos) << page;
    EXPECT_NE(page.find(Url("/login.htm", kUamCustomer)), std::string::npos) << page;
  }
  EXPECT_NE(Log().find("refused: uamip \"10.77.1.66\" is not the router of location \"" +
                       std::string(kRouterNas) + "\" (10.77.1.1)"),
            std::string::npos)
      << Log();

  // Three wrong passwords reach the gateway and come back refused; the fourth is refused
  // here, before any answer is made.
  // Two walks of two guesses, each well within a walk's time on a busy machine.
  std::string guesses;
  for (int first : {1, 3}) {
    const std::string one = std::to_string(first), two = std::to_string(first + 1);
    const std::string walk = test::WalkInBrowser(
        dir_.Path(), LogIn(nas, "guess" + one, "Login failed", "g" + one) + "," +
                         LogIn(nas, "guess" + two, "Login failed", "g" + two));
    ASSERT_FALSE(walk.empty()) << Log() << test::ReadFile(dir_.Path() + "/gateway.log");
    guesses += walk;
  }
  for (const char* name : {"g1", "g2", "g3"})
    EXPECT_NE(PageOf(guesses, name).find("res=failed&reply="), std::string::npos)
        << name << ": " << guesses;
  const std::string fourth = PageOf(guesses, "g4");
  EXPECT_EQ(fourth.find("res="), std::string::npos) << guesses;
  EXPECT_NE(fourth.find("Wrong username or password"), std::string::npos) << guesses;
  EXPECT_EQ(test::Occurrences(test::ReadFile(dir_.Path() + "/gateway.log"), "login demo2026"), 3u)
      << test::ReadFile(dir_.Path() + "/gateway.log");
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
