// The portal in a real browser: Debian's Chromium, headless, driven over the DevTools
// protocol by tests/browser/PortalBrowser.mjs against the real server. Screenshots go to
// $QW_TEST_OUTPUT (else test-output/ below the working folder).
//
// The customers' tests run in a network namespace of their own, where the browser's
// address 10.77.0.20 (on loopback) is a host of the customers' LAN 10.77.0.0/24 that the
// settings describe (router mode, IPRouterLANStr 10.77.0.1).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/Occurrences.h"
#include "support/PortalBrowser.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string OutputFolder() {
  return test::BrowserOutputFolder("PortalBrowser");
}

class PortalBrowserTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    PrepareInstalledDataFolder();
    ConfigureWeb();
  }
  // What the browser showed ({"title":..., "text":...}); empty when it failed.
  std::string Browse(const std::string& path, const std::string& language,
                     const std::string& screenshot = "") {
    std::vector<std::string> args = test::BrowserCommand();
    args.insert(args.end(), {Url(path), language});
    if (!screenshot.empty()) args.push_back(screenshot);
    ProcessOptions options;
    options.timeout = 60s;
    ProcessResult r = RunProcess(args, options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode == 0 ? r.output : std::string();
  }
};

TEST_F(PortalBrowserTest, LoginPageRendersInTheBrowsersLanguage) {
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  std::string shot = OutputFolder() + "/login-en.png";
  fs::remove(shot);
  std::string english = Browse("/login.htm?previewmode=1", "en-US,en;q=0.9", shot);
  std::string italian =
      Browse("/login.htm?previewmode=1", "it-IT,it;q=0.9", OutputFolder() + "/login-it.png");
  EXPECT_NE(english.find("\"title\":\"Internet access\""), std::string::npos) << english;
  EXPECT_NE(english.find("Username"), std::string::npos) << english;
  EXPECT_NE(italian.find("\"title\":\"Accesso a Internet\""), std::string::npos) << italian;
  EXPECT_NE(italian.find("Nome utente"), std::string::npos) << italian;
  // A PNG of the page, larger than an empty one.
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 5000u);
  EXPECT_EQ(test::ReadFile(shot).substr(1, 3), "PNG");
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

using test::kCustomer;
constexpr const char* kNeighbour = "10.77.0.21";

class PortalCustomerTest : public PortalBrowserTest {
 protected:
  void SetUp() override {
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    if (!netns_->Why().empty()) GTEST_SKIP() << "the LAN's hosts: " << netns_->Why();
    PortalBrowserTest::SetUp();
    if (IsSkipped()) return;
    // This thread, and the server and browser it starts, move to a namespace of their own.
    ASSERT_TRUE(netns_->Enter());
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kCustomer) + "/32", "dev", "lo"},
             {"ip", "addr", "add", std::string(kNeighbour) + "/32", "dev", "lo"}})
      ASSERT_EQ(RunProcess(step).exitCode, 0) << step[1] << " " << step[2];
    ConfigureWeb(
        "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
        "ShowRemainingTime=1\r\n");
  }
  void TearDown() override { netns_.reset(); }

  std::string Url(const std::string& page, const char* host = kCustomer) const {
    return WebServerFixture::Url(page, host);
  }
  std::unique_ptr<test::ServerProcess> StartPortal() {
    auto server = Start();
    EXPECT_TRUE(test::WaitUntil(
        [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
        << Log() << Output();
    return server;
  }
  // Walks the steps in the browser; what it printed.
  std::string Walk(const std::string& steps) { return test::WalkInBrowser(root_.Path(), steps); }
  std::string LoginSteps(const std::string& login, const std::string& password) const {
    return "{\"go\":\"" + Url("/login.htm") + "\"},{\"fill\":{\"#UserID\":\"" + login +
           "\",\"#PasswordText\":\"" + password +
           "\"}},{\"click\":\"form[name=formAccount] button\"}";
  }
  std::string MainDb() const {
    return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  }
  // The Sessions rows: (all, still open).
  std::pair<std::string, std::string> SessionRows() const {
    auto row = test::FirstRow(
        Data("Torvanelle Quaywise Access DB/Sessions.db"),
        "Select Count(*), Coalesce(Sum(Case When OpenedSession=1 Then 1 Else 0 End),0) "
        "From Sessions");
    return row.size() == 2 ? std::pair{row[0], row[1]} : std::pair<std::string, std::string>{};
  }
  // A login posted by hand from an address, as the form does; the page's title.
  std::string PostLogin(const char* from, const std::string& login, const std::string& password) {
    test::RawHttpClient c(WebPort(), from, kCustomer);
    std::string body =
        "IdUsrValue=QWPLMZ&UserID=" + login + "&Password=" + ComputePasswordMD5(password);
    c.Send(
        "POST /checklogin.htm HTTP/1.1\r\nHost: portal\r\nConnection: close\r\nAccept-Language: "
        "en\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.Read();
    if (!r) return "<no answer>";
    size_t from_ = r->Body.find("<title>"), to = r->Body.find("</title>");
    return from_ == std::string::npos || to == std::string::npos
               ? r->Body
               : r->Body.substr(from_ + 7, to - from_ - 7);
  }
  void Stop(test::ServerProcess& server) {
    server.Signal(SIGTERM);
    auto status = server.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
  }

  std::optional<test::TestNetns> netns_;
};

TEST_F(PortalCustomerTest, DemoCustomerLogsInSeesTheTimeLeftAndLogsOut) {
  auto server = StartPortal();
  // A name that would run as script if a page took it for markup.
  test::FirstRow(MainDb(),
                 "Update Users Set Name='<script>alert(1)</script>' Where Login='demo2026'");
  const std::string folder = OutputFolder();
  const std::string loginShot = folder + "/login.png", timeShot = folder + "/time.png";
  fs::remove(loginShot);
  fs::remove(timeShot);
  std::string walk =
      Walk("{\"go\":\"" + Url("/login.htm") + "\"},{\"shot\":\"" + loginShot + "\"}," +
           LoginSteps("demo2026", "demo26") + ",{\"read\":\"accepted\"},{\"go\":\"" +
           Url("/time.htm") + "\"},{\"read\":\"time\"},{\"shot\":\"" + timeShot + "\"}");
  EXPECT_NE(walk.find("\"accepted\":{\"title\":\"Login successful\""), std::string::npos)
      << walk << Log();
  // The name shows as the text it is, and nothing ran.
  EXPECT_NE(walk.find("<script>alert(1)</script> Customer"), std::string::npos) << walk;
  EXPECT_NE(walk.find("\"dialogs\":0"), std::string::npos) << walk;
  // The time page: the prepaid customer's credit and the time it still buys.
  size_t time = walk.find("\"time\":");
  ASSERT_NE(time, std::string::npos) << walk;
  EXPECT_NE(walk.find("Time available : ", time), std::string::npos) << walk;
  EXPECT_NE(walk.find("Cost : ", time), std::string::npos) << walk;
  for (const std::string& shot : {loginShot, timeShot}) {
    ASSERT_TRUE(fs::exists(shot)) << shot;
    EXPECT_GT(fs::file_size(shot), 5000u);
    EXPECT_EQ(test::ReadFile(shot).substr(1, 3), "PNG");
  }
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"1", "1"}));

  std::string logout = Walk("{\"go\":\"" + Url("/logout.htm") + "\"},{\"read\":\"logout\"}");
  EXPECT_NE(logout.find("You have been logged out."), std::string::npos) << logout << Log();
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"1", "0"}));
  EXPECT_EQ(test::FirstRow(MainDb(), "Select Logged From Users Where Login='demo2026'"),
            std::vector<std::string>{"0"});
  // Nothing left to close.
  std::string again = Walk("{\"go\":\"" + Url("/logout.htm") + "\"},{\"read\":\"logout\"}");
  EXPECT_NE(again.find("There is no open session to close."), std::string::npos) << again;
  Stop(*server);
}

TEST_F(PortalCustomerTest, AWrongPasswordShowsTheRefusedPage) {
  auto server = StartPortal();
  std::string walk = Walk(LoginSteps("demo2026", "wrong") + ",{\"read\":\"refused\"}");
  EXPECT_NE(walk.find("\"refused\":{\"title\":\"Login failed\""), std::string::npos) << walk;
  EXPECT_NE(walk.find("Wrong username or password"), std::string::npos) << walk;
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"0", "0"}));
  Stop(*server);
}

// An Italian customer: the header in Italian, the refusal said once, and the way back to
// the form keeps the login he typed; once in, his credit with a decimal comma.
TEST_F(PortalCustomerTest, AnItalianCustomerSeesItalianPagesAndKeepsHisLoginAfterARefusal) {
  auto server = StartPortal();
  const std::string walk = test::WalkInBrowser(
      root_.Path(),
      LoginSteps("demo2026", "wrong") +
          ",{\"read\":\"refused\"},{\"click\":\"a[href^='login.htm']\"},"
          "{\"read\":\"again\"},{\"fill\":{\"#PasswordText\":\"demo26\"}},"
          "{\"click\":\"form[name=formAccount] button\"},{\"read\":\"accepted\"}",
      {}, "it-IT,it;q=0.9");
  size_t refused = walk.find("\"refused\":"), again = walk.find("\"again\":"),
         accepted = walk.find("\"accepted\":");
  ASSERT_TRUE(refused != std::string::npos && again != std::string::npos &&
              accepted != std::string::npos)
      << walk << Log();
  const std::string refusedPage = walk.substr(refused, again - refused);
  EXPECT_NE(refusedPage.find("\"title\":\"Accesso non riuscito\""), std::string::npos)
      << refusedPage;
  const std::string shown = refusedPage.substr(refusedPage.find("\"text\":"));
  EXPECT_EQ(test::Occurrences(shown, "Accesso non riuscito"), 1u) << refusedPage;
  EXPECT_NE(shown.find("Area Hotspot WI-FI"), std::string::npos) << refusedPage;
  EXPECT_EQ(shown.find("Hotspot WI-FI Area"), std::string::npos) << refusedPage;
  // Back on the form, the login is there; the password is typed again and accepted.
  const std::string form = walk.substr(again, accepted - again);
  EXPECT_NE(form.find("\"UserID\":\"demo2026\""), std::string::npos) << form;
  const std::string in = walk.substr(accepted);
  EXPECT_NE(in.find("\"title\":\"Accesso riuscito\""), std::string::npos) << in << Log();
  EXPECT_TRUE(std::regex_search(in, std::regex("Credito residuo : \\S+ -?[0-9.]+,[0-9]{2}"))) << in;
  Stop(*server);
}

// Failed logins from one address block that address for a while, even with the right
// password; another host of the LAN still logs in.
TEST_F(PortalCustomerTest, FailedLoginsAreThrottledByClientAddress) {
  auto server = StartPortal();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(PostLogin(kCustomer, "guess" + std::to_string(i), "wrong"), "Login failed");
  EXPECT_EQ(PostLogin(kCustomer, "demo2026", "demo26"), "Login failed");
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"0", "0"}));
  EXPECT_EQ(PostLogin(kNeighbour, "demo2026", "demo26"), "Login successful") << Log();
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"1", "1"}));
  Stop(*server);
}

// Strangers at other hosts of the LAN failing a customer's name do not lock her out: a
// stranger is refused even her password, her own device logs in.
TEST_F(PortalCustomerTest, StrangersFailingHerLoginDoNotLockTheCustomerOut) {
  std::vector<std::string> strangers;
  for (int i = 0; i < 6; ++i) {
    strangers.push_back("10.77.0." + std::to_string(40 + i));
    ASSERT_EQ(RunProcess({"ip", "addr", "add", strangers.back() + "/32", "dev", "lo"}).exitCode, 0);
  }
  auto server = StartPortal();
  const size_t logBefore = Log().size();
  for (const std::string& stranger : strangers)
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(PostLogin(stranger.c_str(), "demo2026", "guess" + std::to_string(i)),
                "Login failed");
  EXPECT_EQ(PostLogin(strangers[0].c_str(), "demo2026", "demo26"), "Login failed");
  EXPECT_EQ(PostLogin(kCustomer, "demo2026", "demo26"), "Login successful") << Log();
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"1", "1"}));
  EXPECT_LT(Log().size() - logBefore, 100u * 1024);
  Stop(*server);
}

}  // namespace
}  // namespace qw
