// The real server's portal pages, asked for with curl. The server's web port moves with
// this test's port offset, so it may run beside the other integration tests.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/Process.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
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

// With RADIUS on, a remote location's customer is named by his login in the page's
// address: the page shows his name and balance to the device his access server named
// (Framed-IP-Address), and the access-denied page to anyone else. The portal's LAN is
// 127.0.0.0/24 (router mode); 127.0.1.x addresses are outside it.
TEST_F(PortalPagesIntegrationTest, ARemoteCustomersPagesAreHisDevicesOnly) {
  if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
  const std::string secret = "s3cretForPortalTests";
  ConfigureWeb(
      "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=127.0.0.1\r\n"
      "RadiusServerEnabled=1\r\nRadiusSharedSecret=" +
      secret + "\r\n");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  const std::string db = Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  const std::string nas = test::FirstRow(db, "Select NASIdentifier From Locations").at(0);
  const std::vector<std::string> name =
      test::FirstRow(db, "Select Name, LastName From Users Where Login='demo2026'");
  ASSERT_EQ(name.size(), 2u);
  const std::string customerName = name[0] + " " + name[1];

  test::TempDir dir;
  std::string request = test::PutFile(
      dir, "access.txt",
      "User-Name = \"demo2026\"\nUser-Password = \"demo26\"\nNAS-Identifier = \"" + nas +
          "\"\nAcct-Session-Id = \"P-1\"\nFramed-IP-Address = 127.0.1.20\n"
          "Calling-Station-Id = \"aa:bb:cc:00:11:22\"\n");
  ProcessResult access =
      RunProcess({"radclient", "-x", "-r", "5", "-t", "2", "-f", request,
                  "127.0.0.1:" + std::to_string(TestPort(1812)), "auth", secret});
  ASSERT_NE(access.output.find("Access-Accept"), std::string::npos) << access.output << Log();

  auto page = [this](const std::string& from, const std::string& path) {
    test::RawHttpClient c(WebPort(), from);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n\r\n");
    auto r = c.Read(false, 20s);
    return r ? r->Body : std::string("<no answer>");
  };
  const std::string denied = "<html><body><center><h1>You can't access this page using IP ";
  // His own device: his name and balance, and the time data.
  std::string own = page("127.0.1.20", "/loginok.htm?username=demo2026");
  EXPECT_NE(own.find(customerName), std::string::npos) << own;
  EXPECT_NE(own.find("Remaining credit : "), std::string::npos) << own;
  EXPECT_EQ(page("127.0.1.20", "/timedata.htm?username=DEMO2026").find(denied), std::string::npos);
  // Anyone else: outside the LAN, or a LAN host, by login or by id.
  const std::string id =
      test::FirstRow(db, "Select IDUser From Users Where Login='demo2026'").at(0);
  const std::vector<std::string> strangers = {"127.0.1.9", "127.0.0.60"};
  const std::vector<std::string> paths = {
      "/loginok.htm?username=demo2026", "/loginok.htm?iduser=" + id,
      "/timedata.htm?username=demo2026", "/time.htm?username=demo2026"};
  for (const std::string& from : strangers) {
    for (const std::string& path : paths) {
      std::string shown = page(from, path);
      EXPECT_EQ(shown.find(customerName), std::string::npos) << from << path << "\n" << shown;
      bool timePages = path.find("/time") != std::string::npos;
      if (timePages && from == "127.0.0.60")  // a LAN host without a session: no data
        EXPECT_NE(shown.find("00.00.00;0;0"), std::string::npos) << path << "\n" << shown;
      else
        EXPECT_EQ(shown.rfind(denied + from, 0), 0u) << from << path << "\n" << shown;
    }
  }
  // A stranger's logout closes nothing.
  page("127.0.1.9", "/logout.htm?username=demo2026");
  EXPECT_NE(page("127.0.1.20", "/loginok.htm?username=demo2026").find(customerName),
            std::string::npos);
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
