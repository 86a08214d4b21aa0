// A hotspot customer end to end, in a real browser: the real server is the gateway of the
// namespace test bed, and headless Chromium runs inside the customer's namespace with the
// address it leased from the server. It opens a page of the outside web server, lands on
// the portal, logs in through the form, and then reaches that page.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "gateway/GatewayBedServer.h"
#include "platform/AsciiText.h"
#include "support/PortalBrowser.h"
#include "support/SqliteRow.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One page the browser read ({"title":...,"text":...,"url":...}); empty when missing.
std::string PageOf(const std::string& walk, const std::string& name) {
  const size_t from = walk.find("\"" + name + "\":{");
  if (from == std::string::npos) return {};
  const size_t url = walk.find("\"url\":", from);
  const size_t to = url == std::string::npos ? url : walk.find('}', url);
  return to == std::string::npos ? std::string() : walk.substr(from, to + 1 - from);
}

// A MAC address's hexadecimal digits, upper-cased, whatever the separators.
std::string MacDigits(const std::string& text) {
  std::string digits;
  for (char ch : ascii::UpperCase(text))
    if (ch != ':' && ch != '-') digits += ch;
  return digits;
}

std::string Step(const std::string& kind, const std::string& value) {
  return "{\"" + kind + "\":\"" + value + "\"}";
}

class PortalBedBrowser : public test::GatewayBedServer, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    // A walk ends when its last page came; on busy cores that may take minutes.
    ::setenv("QW_BROWSER_SECONDS", "240", 1);
    GatewayBedServer::SetUp();
  }

  // The browser as a host of the customer's namespace.
  std::string Walk(const std::string& steps) {
    return test::WalkInBrowser(root_.Path(), steps, {"ip", "netns", "exec", bed_->Ns("c1")});
  }
  // The Sessions rows: all, still open, and the last one's host and MAC address.
  std::vector<std::string> Sessions() {
    return test::FirstRow(Data("Torvanelle Quaywise Access DB/Sessions.db"),
                          "Select Count(*), Coalesce(Sum(OpenedSession),0), Max(Host), "
                          "Max(MacAddress) From Sessions");
  }
};

TEST_P(PortalBedBrowser, ACustomersBrowserLandsOnThePortalLogsInAndThenBrowses) {
  const int mode = GetParam();
  WriteGatewaySettings(mode);
  auto server = Start();
  test::FrameClient c = Connect(*server);
  ASSERT_TRUE(c.Valid());
  c.Close();

  std::map<std::string, std::string> lease = bed_->Lease(1);
  ASSERT_FALSE(lease["ip"].empty()) << "no lease\n" << Log() << Output();
  const std::string ip = lease["ip"];
  std::string mac;
  ASSERT_TRUE(bed_->Exec("c1", {"cat", "/sys/class/net/eth0/address"}, &mac));
  mac = MacDigits(mac.substr(0, 17));

  const std::string shot = test::BrowserOutputFolder("PortalBedBrowser") +
                           "/redirected-login-mode" + std::to_string(mode) + ".png";
  fs::remove(shot);
  // Answer replacement sends the browser to the login page on the server's LAN address.
  // The transparent rewrite answers in the outside server's place: its root is the
  // portal's not-found page, which links to the login page.
  std::string steps;
  if (mode == 1) {
    steps = Step("go", kInetPage) + "," + Step("read", "landed");
  } else {
    steps = Step("go", "http://198.51.100.1/") + "," + Step("read", "landed") + "," +
            Step("click", "a.button");
  }
  steps += "," + Step("read", "login") + "," + Step("shot", shot) +
           ",{\"fill\":{\"#UserID\":\"demo2026\",\"#PasswordText\":\"demo26\"}}," +
           Step("click", "form[name=formAccount] button") + "," + Step("read", "accepted") + "," +
           Step("go", kInetPage) + "," + Step("read", "outside");
  const std::string walk = Walk(steps);
  ASSERT_FALSE(walk.empty()) << Log() << Output();

  const std::string landed = PageOf(walk, "landed");
  const std::string login = PageOf(walk, "login");
  if (mode == 1) {
    EXPECT_TRUE(std::regex_search(
        landed, std::regex("\"url\":\"http://10\\.1\\.2\\.1/login\\.htm\\?Par=[0-9]{1,3}\"")))
        << landed;
  } else {
    EXPECT_NE(landed.find("\"title\":\"Page not found\""), std::string::npos) << landed;
    EXPECT_NE(landed.find("\"url\":\"http://198.51.100.1/\""), std::string::npos) << landed;
    EXPECT_NE(login.find("\"url\":\"http://198.51.100.1/login.htm\""), std::string::npos) << login;
  }
  EXPECT_NE(login.find("\"title\":\"Internet access\""), std::string::npos) << login;
  EXPECT_NE(login.find("Username"), std::string::npos) << login;
  EXPECT_EQ(login.find(kInetPageText), std::string::npos) << login;
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 5000u);

  const std::string accepted = PageOf(walk, "accepted");
  EXPECT_NE(accepted.find("\"title\":\"Login successful\""), std::string::npos)
      << accepted << Log();
  EXPECT_NE(PageOf(walk, "outside").find(kInetPageText), std::string::npos) << walk << Log();
  EXPECT_NE(PageOf(walk, "outside").find(std::string("\"url\":\"") + kInetPage + "\""),
            std::string::npos)
      << walk;
  EXPECT_NE(walk.find("\"dialogs\":0"), std::string::npos) << walk;

  // One session, open, for the customer's address and adapter.
  const std::vector<std::string> sessions = Sessions();
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0], "1");
  EXPECT_EQ(sessions[1], "1");
  EXPECT_EQ(sessions[2], ip);
  EXPECT_EQ(MacDigits(sessions[3]), mac) << sessions[3];

  Stop(*server);
}

INSTANTIATE_TEST_SUITE_P(RedirectModes, PortalBedBrowser, ::testing::Values(1, 0),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

}  // namespace
}  // namespace qw
