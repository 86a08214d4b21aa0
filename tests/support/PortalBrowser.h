#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

namespace qw::test {

// The customer of the browser tests: an address of its own on loopback.
inline constexpr const char* kCustomer = "10.77.0.20";

// Debian's Chromium, headless, driven over the DevTools protocol by
// tests/browser/PortalBrowser.mjs: what the browser tests share.

// Why the browser cannot run here; empty when it can.
inline std::string BrowserMissing() {
  if (!FindExecutable("node")) return "node is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "chromium is not installed";
  return {};
}

// Where a test's screenshots go: $QW_TEST_OUTPUT (else test-output/ below the working
// folder), then the given folder.
inline std::string BrowserOutputFolder(const std::string& name) {
  namespace fs = std::filesystem;
  const char* dir = std::getenv("QW_TEST_OUTPUT");
  fs::path folder = (dir && *dir) ? fs::path(dir) : fs::current_path() / "test-output";
  folder /= name;
  fs::create_directories(folder);
  return folder.string();
}

// The browser's command line; `launcher` goes before it (for example "ip netns exec NS", so
// that the browser is a host of that namespace).
inline std::vector<std::string> BrowserCommand(const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> args = launcher;
  args.insert(args.end(), {"node", "--experimental-websocket", "--no-warnings",
                           SourceDir() + "/tests/browser/PortalBrowser.mjs"});
  return args;
}

// Walks the steps (a JSON list's items, see PortalBrowser.mjs) in a fresh browser, with the
// steps file written into `folder`; what the browser printed, empty when it failed.
inline std::string WalkInBrowser(const std::string& folder, const std::string& steps,
                                 const std::vector<std::string>& launcher = {},
                                 const std::string& acceptLanguage = "en-US,en;q=0.9") {
  const std::string file = folder + "/steps.json";
  WriteFile(file, "{\"acceptLanguage\":\"" + acceptLanguage + "\",\"steps\":[" + steps + "]}");
  std::vector<std::string> args = BrowserCommand(launcher);
  args.insert(args.end(), {"--steps", file});
  ProcessOptions options;
  // The walk ends itself within QW_BROWSER_SECONDS (55 s unless set, PortalBrowser.mjs).
  const char* bound = std::getenv("QW_BROWSER_SECONDS");
  options.timeout =
      std::chrono::seconds((bound && std::atoi(bound) > 0 ? std::atoi(bound) : 55) + 5);
  ProcessResult r = RunProcess(args, options);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.exitCode == 0 ? r.output : std::string();
}

}  // namespace qw::test
