#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "support/MariaDbServer.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

namespace qw::test {

// A MariaDB server of one test alone (scripts/mariadb-test.sh in a folder of its own), which
// the test may stop and start again on the same port and data: unlike the server that
// scripts/test.sh shares between all tests of a run, stopping it disturbs no other test.
// Stopped and removed at the end of the scope. QW_REQUIRE_MARIADB(db) skips a test where it
// cannot run.
class PrivateMariaDb {
 public:
  PrivateMariaDb() { started_ = Start(); }
  ~PrivateMariaDb() { Stop(); }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Empty when the server runs; else why it cannot (tools or driver missing, start failed).
  std::string Unavailable() const {
    if (!started_) return error_;
    return server_.Unavailable();
  }
  const MariaDbServer& Server() const { return server_; }

  // Starts it (again: same port, data and account); false with Error() when it failed.
  bool Start() {
    if (!FindExecutable("mariadbd") || !FindExecutable("mariadb-install-db")) {
      error_ = "mariadbd is not installed (scripts/deps.sh)";
      return false;
    }
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    ProcessResult r =
        RunProcess({SourceDir() + "/scripts/mariadb-test.sh", "start", dir_.Path()}, options);
    if (!r.exited || r.exitCode != 0) {
      error_ = "scripts/mariadb-test.sh start failed (exit " + std::to_string(r.exitCode) +
               (r.timedOut ? ", timed out" : "") + "): " + r.error + r.output;
      return false;
    }
    server_ = {Variable(r.output, "QW_MYSQL_HOST"), Variable(r.output, "QW_MYSQL_PORT"),
               Variable(r.output, "QW_MYSQL_USER"), Variable(r.output, "QW_MYSQL_PASSWORD")};
    return true;
  }
  // Stops it as its administrator does (an orderly shutdown that ends every connection).
  void Stop() {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    RunProcess({SourceDir() + "/scripts/mariadb-test.sh", "stop", dir_.Path()}, options);
  }

 private:
  // The value of "export NAME=value" in the script's output, single quotes taken off.
  static std::string Variable(const std::string& output, const std::string& name) {
    const std::string key = "export " + name + "=";
    size_t at = output.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    std::string value = output.substr(at, output.find('\n', at) - at);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    return value;
  }

  TempDir dir_;
  MariaDbServer server_;
  bool started_ = false;
  std::string error_;
};

}  // namespace qw::test
