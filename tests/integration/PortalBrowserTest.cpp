// The portal in a real browser: Debian's Chromium, headless, driven over the DevTools
// protocol by tests/browser/PortalBrowser.mjs against the real server. Screenshots go to
// $QW_TEST_OUTPUT (else test-output/ below the working folder).
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Process.h"
#include "support/RawHttpClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kWebPort = 9482;

std::string OutputFolder() {
  const char* dir = std::getenv("QW_TEST_OUTPUT");
  fs::path folder = (dir && *dir) ? fs::path(dir) : fs::current_path() / "test-output";
  folder /= "PortalBrowser";
  fs::create_directories(folder);
  return folder.string();
}

class PortalBrowserTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("node")) GTEST_SKIP() << "node is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    PrepareInstalledDataFolder();
    test::WriteFile(
        Data("QuaywiseServer.ini"),
        "[Misc]\r\nHotspotEnabled=1\r\n[WebServer]\r\nPort=" + std::to_string(kWebPort) + "\r\n");
  }
  uint16_t WebPort() const { return TestPort(kWebPort); }
  // What the browser showed ({"title":..., "text":...}); empty when it failed.
  std::string Browse(const std::string& path, const std::string& language,
                     const std::string& screenshot = "") {
    std::vector<std::string> args = {"node",
                                     "--experimental-websocket",
                                     "--no-warnings",
                                     test::SourceDir() + "/tests/browser/PortalBrowser.mjs",
                                     "http://127.0.0.1:" + std::to_string(WebPort()) + path,
                                     language};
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
  ASSERT_TRUE(test::WaitUntil([this] { return test::RawHttpClient(WebPort()).Connected(); }, 30s))
      << Log() << Output();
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

}  // namespace
}  // namespace qw
