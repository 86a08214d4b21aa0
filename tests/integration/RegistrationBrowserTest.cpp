// Registration from the portal in a real browser (Debian's Chromium, headless) against the
// real server: an account opened by the web form, and one opened by SMS with the password
// that the stub of the users web service received, each then logging in; a name that would
// be markup is shown as text.
//
// As the other portal browser tests, in a network namespace of its own where the
// browser's address 10.77.0.20 (on loopback) is a host of the customers' LAN 10.77.0.0/24.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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

using test::kCustomer;

class RegistrationBrowserTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = test::PeersMissing(false); !why.empty()) GTEST_SKIP() << why;
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    if (!netns_->Why().empty()) GTEST_SKIP() << "the LAN's hosts: " << netns_->Why();
    PrepareInstalledDataFolder();
    // This thread, and the server, browser and service stub it starts, move to a namespace
    // of their own.
    ASSERT_TRUE(netns_->Enter());
    ASSERT_EQ(
        RunProcess({"ip", "addr", "add", std::string(kCustomer) + "/32", "dev", "lo"}).exitCode, 0);
    stub_.emplace(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    // The new accounts pay afterwards (navigation mode 0), in the seed's group and plan.
    ConfigureWeb(
        "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
        "UsersWebServiceURL=" +
            stub_->Url("/accept/40") +
            "\r\nUsersWebServiceNamespace=http://users.test/ws/\r\n"
            "UsersWebServiceCustomerCode=C-0042\r\n",
        "[SMSAuthentication]\r\nUseWIFI=1\r\nAvailableSMS=50\r\nWIFINavigationMode=0\r\n"
        "IDWIFIGroup=1\r\nIDWIFIWeeklyRatePlan=1\r\nBornDateRequired=0\r\n"
        "SMSText=L=%LOGIN% P=%PASSWORD%\r\n");
    test::WriteFile(Data("CaptivePortal.ini"),
                    "[CaptivePortal]\r\nWEBRegistration.UseWebRegistration=1\r\n"
                    "WEBRegistration.NavigationMode=0\r\nWEBRegistration.IDGroup=1\r\n"
                    "WEBRegistration.IDWeeklyRatePlan=1\r\n");
  }
  void TearDown() override {
    stub_.reset();
    netns_.reset();
  }

  std::string Sql(const std::string& sql) const {
    auto row = test::FirstRow(Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db"), sql);
    return row.empty() ? std::string() : row[0];
  }
  std::string Go(const std::string& page) const {
    return "{\"go\":\"" + Url(page, kCustomer) + "\"}";
  }
  std::string LoginSteps(const std::string& login, const std::string& password) const {
    return Go("/login.htm") + ",{\"fill\":{\"#UserID\":\"" + login + "\",\"#PasswordText\":\"" +
           password + "\"}},{\"click\":\"form[name=formAccount] button\"}";
  }
  static std::string PageOf(const std::string& walk, const std::string& name) {
    size_t from = walk.find("\"" + name + "\":{");
    if (from == std::string::npos) return "<no page " + name + ">";
    size_t fields = walk.find("\"fields\":{", from);
    size_t end = fields == std::string::npos ? std::string::npos : walk.find('}', fields);
    return walk.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  // The password of the last SMS the stub received.
  std::string LastPassword() const {
    const auto r = stub_->Requests();
    if (r.empty()) return {};
    const size_t p = r.back().body.find("P=");
    return p == std::string::npos ? "" : r.back().body.substr(p + 2, 8);
  }

  std::optional<test::TestNetns> netns_;
  test::TempDir dir_;
  std::optional<test::WebServiceStub> stub_;
};

TEST_F(RegistrationBrowserTest, ByTheWebFormAndBySmsThenLoggingIn) {
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil(
      [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
      << Log() << Output();

  // The web form: a refused try keeps the fields (the name as text), then the account and
  // its login; then the SMS form, in the same browser.
  const std::string web = test::WalkInBrowser(
      root_.Path(),
      Go("/registerweb.htm") +
          ",{\"fill\":{\"#Firstname\":\"<img src=x onerror=alert(1)>\",\"#Lastname\":\"Rossi\","
          "\"#EMail\":\"ada@example.com\",\"#Login\":\"ada+web\",\"#Password\":\"p%2B&x=1\","
          "\"#RepeatPassword\":\"other\"}},{\"click\":\"form[name=formRegisterWeb] button\"},"
          "{\"read\":\"refused\"},{\"fill\":{\"#Password\":\"p%2B&x=1\","
          "\"#RepeatPassword\":\"p%2B&x=1\"}},{\"click\":\"form[name=formRegisterWeb] button\"},"
          "{\"read\":\"created\"}," +
          LoginSteps("ada+web", "p%2B&x=1") + ",{\"read\":\"in\"}," + Go("/logout.htm") + "," +
          Go("/registersms.htm") +
          ",{\"fill\":{\"#MobilePhoneNumber\":\"+39 333 7654321\","
          "\"#FirstName\":\"Bea\",\"#LastName\":\"Neri\"}},"
          "{\"click\":\"form[name=formRegisterSMS] button\"},{\"read\":\"sent\"}");
  ASSERT_FALSE(web.empty()) << Log();
  const std::string refused = PageOf(web, "refused");
  EXPECT_NE(refused.find("The passwords do not match"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"Firstname\":\"<img src=x onerror=alert(1)>\""), std::string::npos)
      << refused;
  EXPECT_NE(PageOf(web, "created").find("Registration complete"), std::string::npos) << web;
  EXPECT_NE(PageOf(web, "in").find("\"title\":\"Login successful\""), std::string::npos)
      << web << Log();
  EXPECT_NE(web.find("\"dialogs\":0"), std::string::npos) << web;
  EXPECT_EQ(Sql("Select Name From Users Where Login='ada+web'"), "<img src=x onerror=alert(1)>");

  // By SMS: the customer logs in with the password the service was asked to send.
  EXPECT_NE(PageOf(web, "sent").find("you will shortly receive an SMS"), std::string::npos)
      << web << Log();
  const std::string password = LastPassword();
  ASSERT_EQ(password.size(), 8u) << stub_->Log();
  const std::string in =
      test::WalkInBrowser(root_.Path(), LoginSteps("3337654321", password) + ",{\"read\":\"in\"}");
  EXPECT_NE(PageOf(in, "in").find("\"title\":\"Login successful\""), std::string::npos)
      << in << Log();

  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

// A flood from one host of the LAN opens a few accounts an hour and no field longer than
// its column; with RADIUS on, an address outside the LAN (no remote location's session)
// opens none.
TEST_F(RegistrationBrowserTest, AFloodOpensAFewAccountsAndOutsidersNone) {
  ConfigureWeb(
      "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
      "RadiusServerEnabled=1\r\nRadiusSharedSecret=floodSecret1\r\n");
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil(
      [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
      << Log() << Output();
  auto post = [this](const std::string& host, const std::string& login,
                     const std::string& name = "Ada") {
    const std::string body = "btCreate=1&Firstname=" + name +
                             "&Lastname=Rossi&EMail=a%40b.it&Login=" + login +
                             "&Password=pass1&RepeatPassword=pass1";
    return RunCurl(
               {"-H", "Accept-Language: en", "--data-binary", body, Url("/registerweb.htm", host)})
        .out;
  };
  auto accounts = [this](const std::string& prefix) {
    return std::stoi(Sql("Select Count(*) From Users Where Login Like '" + prefix + "%'"));
  };
  EXPECT_NE(post(kCustomer, "floodlong", std::string(60000, 'n')).find("Error in parameters"),
            std::string::npos);
  int completed = 0;
  for (int i = 0; i < 20; ++i)
    if (post(kCustomer, "flood" + std::to_string(100 + i)).find("Registration complete") !=
        std::string::npos)
      ++completed;
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(accounts("flood"), 3);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(post("127.0.0.1", "outsider" + std::to_string(i)).find("You can't access"),
              std::string::npos);
  EXPECT_EQ(accounts("outsider"), 0);
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
