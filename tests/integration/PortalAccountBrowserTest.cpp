// The customer's account pages in a real browser (Debian's Chromium, headless, through
// tests/browser/PortalBrowser.mjs) against the real server: the terms of use accepted at
// the first login only, the control panel, a change of password that the next login takes,
// a name that would be markup shown as text, and the router set-up page that this machine
// gets and a customer does not.
//
// As the other portal browser tests, in a network namespace of its own where the
// browser's address 10.77.0.20 (on loopback) is a host of the customers' LAN 10.77.0.0/24.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/Process.h"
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

using test::kCustomer;

class PortalAccountBrowserTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    if (!netns_->Why().empty()) GTEST_SKIP() << "the LAN's hosts: " << netns_->Why();
    PrepareInstalledDataFolder();
    std::filesystem::copy_file(test::SourceDir() + "/data/TermsOfUse.htm", Data("TermsOfUse.htm"));
    // This thread, and the server and browser it starts, move to a namespace of their own.
    ASSERT_TRUE(netns_->Enter());
    ASSERT_EQ(
        RunProcess({"ip", "addr", "add", std::string(kCustomer) + "/32", "dev", "lo"}).exitCode, 0);
    ConfigureWeb(
        "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
        "PublicServerAddress=portal.example.com\r\n"
        "RouterScriptURL=https://setup.example.com/wrtcfg.asp\r\n");
    test::WriteFile(Data("CaptivePortal.ini"), "[CaptivePortal]\r\nShowTermsOfUse=1\r\n");
  }
  void TearDown() override { netns_.reset(); }

  std::unique_ptr<test::ServerProcess> StartPortal() {
    auto server = Start();
    EXPECT_TRUE(test::WaitUntil(
        [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
        << Log() << Output();
    return server;
  }
  void Stop(test::ServerProcess& server) {
    server.Signal(SIGTERM);
    auto status = server.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
  }
  std::string MainDb() const {
    return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  }
  std::string Sql(const std::string& sql) const {
    auto row = test::FirstRow(MainDb(), sql);
    return row.empty() ? std::string() : row[0];
  }
  std::string Go(const std::string& page, const char* host = kCustomer) const {
    return "{\"go\":\"" + Url(page, host) + "\"}";
  }
  std::string LoginSteps(const std::string& password) const {
    return Go("/login.htm") + ",{\"fill\":{\"#UserID\":\"demo2026\",\"#PasswordText\":\"" +
           password + "\"}},{\"click\":\"form[name=formAccount] button\"}";
  }
  // The part of the walk's report that one page's reading gives.
  static std::string PageOf(const std::string& walk, const std::string& name) {
    size_t from = walk.find("\"" + name + "\":{");
    if (from == std::string::npos) return "<no page " + name + ">";
    size_t fields = walk.find("\"fields\":{", from);
    size_t end = fields == std::string::npos ? std::string::npos : walk.find('}', fields);
    return walk.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  std::optional<test::TestNetns> netns_;
};

TEST_F(PortalAccountBrowserTest, TermsOnceControlPanelNewPasswordAndTheSetupPage) {
  // The first start makes the database; the customer's name and a location go in before the
  // server that the browser uses reads them.
  auto first = StartPortal();
  Stop(*first);
  Sql("Update Users Set Name='<img src=x onerror=alert(1)>', TermsOfUseAccepted=0 "
      "Where Login='demo2026'");
  Sql("Insert Into Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
      "Hostname, DeviceType, Enabled, IP3, HostsAllowed) Values (7, 'Beach bar', 'beach-nas', 0, "
      "0, '', 0, 1, 60, 'example.org')");
  ASSERT_EQ(Sql("Select Count(*) From Locations Where IDLocation=7"), "1");
  auto server = StartPortal();

  const std::string walk = test::WalkInBrowser(
      root_.Path(),
      LoginSteps("demo26") + ",{\"read\":\"terms\"}," +
          "{\"click\":\"form[name=formTermsOfUse] button\"},{\"read\":\"in\"}," + Go("/cp.htm") +
          ",{\"read\":\"cp\"}," + Go("/changedata.htm") +
          ",{\"fill\":{\"#OldPassword\":\"demo26\",\"#Password\":\"n3w+pass\","
          "\"#RepeatPassword\":\"n3w+pass\"}},{\"click\":\"form[name=formChangeData] button\"},"
          "{\"read\":\"changed\"}," +
          Go("/logout.htm") + ",{\"read\":\"out\"}," + LoginSteps("n3w+pass") +
          ",{\"title\":\"Login successful\"},{\"read\":\"again\"}," +
          Go("/setup.htm?idLocation=7", "127.0.0.1") + ",{\"read\":\"setup\"}," +
          Go("/setup.htm?idLocation=7") + ",{\"read\":\"refused\"}");
  ASSERT_FALSE(walk.empty()) << Log();

  // The terms, with the customer's name in them as the text it is, and nothing ran.
  const std::string terms = PageOf(walk, "terms");
  EXPECT_NE(terms.find("\"title\":\"Terms of use\""), std::string::npos) << walk << Log();
  EXPECT_NE(terms.find("<img src=x onerror=alert(1)>"), std::string::npos) << terms;
  EXPECT_NE(terms.find("I ACCEPT"), std::string::npos) << terms;
  EXPECT_NE(PageOf(walk, "in").find("\"title\":\"Login successful\""), std::string::npos) << walk;
  const std::string cp = PageOf(walk, "cp");
  EXPECT_NE(cp.find("\"title\":\"Control panel\""), std::string::npos) << cp;
  EXPECT_NE(cp.find("<img src=x onerror=alert(1)> Customer"), std::string::npos) << cp;
  EXPECT_NE(cp.find("Change password"), std::string::npos) << cp;
  EXPECT_NE(PageOf(walk, "changed").find("Your password has been changed."), std::string::npos)
      << walk << Log();
  EXPECT_NE(PageOf(walk, "out").find("You have been logged out."), std::string::npos) << walk;
  // The second login: the terms accepted before are not asked again.
  EXPECT_NE(PageOf(walk, "again").find("\"title\":\"Login successful\""), std::string::npos)
      << walk;
  EXPECT_NE(walk.find("\"dialogs\":0"), std::string::npos) << walk;
  EXPECT_EQ(Sql("Select TermsOfUseAccepted From Users Where Login='demo2026'"), "1");
  EXPECT_EQ(Sql("Select Password From Users Where Login='demo2026'"), "N3W+PASS");

  // The set-up text for this machine; a customer gets the access-denied page.
  const std::string setup = PageOf(walk, "setup");
  EXPECT_NE(setup.find("Beach bar"), std::string::npos) << setup;
  EXPECT_NE(setup.find("wrtcfg.asp?nasid=beach%2Dnas"), std::string::npos) << setup;
  EXPECT_NE(setup.find("Server=portal.example.com"), std::string::npos) << setup;
  EXPECT_NE(PageOf(walk, "refused").find("You can't access this page using IP 10.77.0.20"),
            std::string::npos)
      << walk;
  // The secret's text is never logged.
  EXPECT_EQ(Log().find("wrtcfg.asp"), std::string::npos) << Log();
  Stop(*server);
}

}  // namespace
}  // namespace qw
