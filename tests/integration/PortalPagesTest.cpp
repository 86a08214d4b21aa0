// The real server's portal pages, asked for with curl. The server's web port moves with
// this test's port offset, so it may run beside the other integration tests.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/Process.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class PortalPagesIntegrationTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
    PrepareInstalledDataFolder();
    ConfigureWeb();
  }
};

TEST_F(PortalPagesIntegrationTest, LoginPageFollowsTheBrowsersLanguage) {
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  // The designer's preview: served to any client, with sample data.
  Curl italian =
      RunCurl({"-H", "Accept-Language: it-IT,it;q=0.9", Url("/login.htm?previewmode=1")});
  Curl english =
      RunCurl({"-H", "Accept-Language: en-US,en;q=0.8", Url("/login.htm?previewmode=1")});
  ASSERT_EQ(italian.exit, 0);
  EXPECT_NE(italian.out.find("<title>Accesso a Internet</title>"), std::string::npos)
      << italian.out;
  EXPECT_NE(italian.out.find("Nome utente"), std::string::npos);
  EXPECT_NE(english.out.find("<title>Internet access</title>"), std::string::npos) << english.out;
  EXPECT_NE(english.out.find("Username"), std::string::npos);
  EXPECT_EQ(english.out.find("Nome utente"), std::string::npos);
  std::regex leftover("%[A-Za-z_]+%");
  EXPECT_FALSE(std::regex_search(english.out, leftover)) << english.out;
  // Outside the preview this client is no customer of the gateway.
  EXPECT_NE(RunCurl({Url("/login.htm")}).out.find("You can't access this page using IP 127.0.0.1"),
            std::string::npos);
  // What the page loads.
  EXPECT_EQ(
      RunCurl({"-o", "/dev/null", "-w", "%{http_code}", Url("/Themes/Default/Style.css")}).out,
      "200");
  EXPECT_EQ(RunCurl({"-o", "/dev/null", "-w", "%{http_code}", Url("/md5.js")}).out, "200");
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
