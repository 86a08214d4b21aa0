// The login of an outside access gateway's customer against the real server: the login
// form takes the gateway's values, the submitted form answers with the gateway's logon
// address and a CHAP response that this server's RADIUS service accepts (asked with
// radclient as the gateway asks it), and the gateway's outcome shows the customer's page.
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUamSecret = "s3cretForUamTests";
constexpr const char* kChallenge = "0123456789abcdef0123456789abcdef";
constexpr const char* kDevice = "127.0.1.20";  // outside the portal's LAN 127.0.0.0/24

class GatewayLoginIntegrationTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    PrepareInstalledDataFolder();
    ConfigureWeb(std::string("HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=127.0.0.1\r\n"
                             "RadiusServerEnabled=1\r\nRadiusSharedSecret=") +
                 kUamSecret + "\r\n");
  }
  // The server, once its location's router is the gateway of these tests (127.0.0.1): the
  // first start makes the database, the second reads the location.
  std::unique_ptr<test::ServerProcess> StartWithRouter() {
    {
      auto first = Start();
      EXPECT_TRUE(WaitForWeb()) << Log() << Output();
      Stop(*first);
    }
    ExecuteOnDatabase("UPDATE Locations SET Hostname='127.0.0.1'");
    auto server = Start();
    EXPECT_TRUE(WaitForWeb()) << Log() << Output();
    return server;
  }
  std::string Page(const std::string& path, const std::string& body = "") {
    test::RawHttpClient c(WebPort(), kDevice);
    c.Send((body.empty() ? "GET " : "POST ") + path +
           " HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n" +
           (body.empty() ? std::string()
                         : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n") +
           "\r\n" + body);
    auto r = c.Read(false, 20s);
    return r ? r->Body : std::string("<no answer>");
  }
  // The gateway's RADIUS request with the CHAP response of the logon address.
  std::string AskRadius(const std::string& nas, const std::string& login,
                        const std::string& response) {
    std::string challenge;
    for (size_t i = 0; i < 32; i += 2)
      challenge += static_cast<char>(std::stoi(std::string(kChallenge).substr(i, 2), nullptr, 16));
    const std::string chapChallenge = MD5DigestToHex(MD5OfString(challenge + kUamSecret));
    std::string request =
        test::PutFile(dir_, "access.txt",
                      "User-Name = \"" + login + "\"\nCHAP-Password = 0x00" + response +
                          "\nCHAP-Challenge = 0x" + chapChallenge + "\nNAS-Identifier = \"" + nas +
                          "\"\nAcct-Session-Id = \"U-1\"\nFramed-IP-Address = " + kDevice +
                          "\nCalling-Station-Id = \"aa:bb:cc:00:11:22\"\n");
    return RunProcess({"radclient", "-x", "-r", "5", "-t", "2", "-f", request,
                       "127.0.0.1:" + std::to_string(TestPort(1812)), "auth", kUamSecret})
        .output;
  }
  test::TempDir dir_;
};

TEST_F(GatewayLoginIntegrationTest, TheGatewaysChapResponseIsAcceptedAndTheOutcomeShown) {
  auto server = StartWithRouter();
  const std::string db = Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  const std::string nas = test::FirstRow(db, "Select NASIdentifier From Locations").at(0);
  const std::vector<std::string> name =
      test::FirstRow(db, "Select Name, LastName From Users Where Login='demo2026'");
  ASSERT_EQ(name.size(), 2u);
  const std::string gateway = "&uamip=127.0.0.1&uamport=3990&nasid=" + nas +
                              "&challenge=" + kChallenge + "&userurl=http%3A%2F%2Fnews.example%2F";
  // The gateway sends the browser: the form carries its values back.
  std::string form = Page("/login.htm?res=notyet" + gateway);
  EXPECT_NE(form.find("name=\"challenge\" value=\"" + std::string(kChallenge) + "\""),
            std::string::npos)
      << form;
  // The submitted form, as the page's script sends it (the password's digest).
  auto logon = [&](const std::string& password) {
    std::string page =
        Page("/login.htm", "UserID=demo2026&Password=" + ComputePasswordMD5(password) +
                               "&ButtonClicked=1" + gateway);
    std::smatch m;
    std::regex re(
        "url=http://127\\.0\\.0\\.1:3990/logon\\?username=demo2026&amp;response=([0-9A-F]{32})");
    EXPECT_TRUE(std::regex_search(page, m, re)) << page;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  std::string wrong = AskRadius(nas, "demo2026", logon("guess"));
  EXPECT_NE(wrong.find("Access-Reject"), std::string::npos) << wrong;
  std::string right = AskRadius(nas, "demo2026", logon("demo26"));
  ASSERT_NE(right.find("Access-Accept"), std::string::npos) << right << Log();
  // The gateway's outcomes.
  std::string ok = Page("/login.htm?res=success&uid=demo2026" + gateway);
  EXPECT_NE(ok.find(name[0] + " " + name[1]), std::string::npos) << ok;
  std::string ko = Page("/login.htm?res=failed&reply=demo2026%2523wrong%2520password" + gateway);
  EXPECT_NE(ko.find("Wrong password"), std::string::npos) << ko;
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

// A link naming another address than the location's router gets no answer page, and the
// log says so; the CHAP responses the page makes count as login tries, so 300 guesses get
// only as many answers as failed logins would.
TEST_F(GatewayLoginIntegrationTest, AForeignGatewayIsRefusedAndGuessesAreCounted) {
  auto server = StartWithRouter();
  const std::string db = Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  const std::string nas = test::FirstRow(db, "Select NASIdentifier From Locations").at(0);
  auto submit = [&](const std::string& uamip, const std::string& password) {
    return Page("/login.htm", "UserID=demo2026&Password=" + ComputePasswordMD5(password) +
                                  "&ButtonClicked=1&uamip=" + uamip + "&uamport=3990&nasid=" + nas +
                                  "&challenge=" + kChallenge);
  };
  const std::string foreign = submit("203.0.113.66", "demo26");
  EXPECT_NE(foreign.find("You can't access this page"), std::string::npos) << foreign;
  EXPECT_EQ(foreign.find("203.0.113.66"), std::string::npos) << foreign;
  EXPECT_NE(Log().find("refused: uamip \"203.0.113.66\" is not the router of location"),
            std::string::npos)
      << Log();
  int answers = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < 300; ++n)
    answers += submit("127.0.0.1", "guess" + std::to_string(n)).find("/logon?username=") !=
               std::string::npos;
  std::cout << "300 guesses got " << answers << " answers in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  EXPECT_EQ(answers, 5);  // LoginFailuresPerLogin
  EXPECT_NE(Log().find("Failed logins: login login:demo2026 refused at peer:127.0.1.20"),
            std::string::npos)
      << Log();
  Stop(*server);
}

}  // namespace
}  // namespace qw
