#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/RawHttpClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw::test {

// The real server with its web server switched on, asked for pages over loopback.
class WebServerFixture : public ServerFixture {
 protected:
  // The web port the settings name; the server moves it by this test's port offset.
  static constexpr uint16_t kWebPort = 9480;

  // The settings that switch the web server on: the lines of [Misc], then extra lines for
  // the web server's own section.
  void ConfigureWeb(const std::string& misc = "HotspotEnabled=1\r\n",
                    const std::string& webSection = "") {
    WriteFile(Data("QuaywiseServer.ini"), "[Misc]\r\n" + misc + "[WebServer]\r\nPort=" +
                                              std::to_string(kWebPort) + "\r\n" + webSection);
  }
  uint16_t WebPort() const { return TestPort(kWebPort); }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(WebPort()) + path;
  }
  bool WaitForWeb() {
    return WaitUntil([this] { return RawHttpClient(WebPort()).Connected(); },
                     std::chrono::seconds(30));
  }

  struct Curl {
    int exit = -1;
    std::string out;
  };
  static Curl RunCurl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    ProcessResult r = RunProcess(args, options);
    return {r.exitCode, r.output};
  }
};

}  // namespace qw::test
