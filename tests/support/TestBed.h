#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "support/SourceDir.h"
#include "support/TestNetns.h"

namespace qw::test {

// The hotspot test bed of scripts/netns-testbed.sh, under a prefix of this test process's
// own ("qwtb" + pid), brought up by the constructor and down by the destructor; beds left
// by killed test processes are removed first. Needs root, ip and busybox: Why() says what
// is missing (a skip); a bed that does not come up although they are there fails the test.
class TestBed {
 public:
  explicit TestBed(std::vector<std::string> upOptions = {})
      : prefix_("qwtb" + std::to_string(::getpid())) {
    why_ = NetnsUnavailable();
    if (why_.empty() && !FindExecutable("busybox")) why_ = "the test bed needs busybox";
    if (!why_.empty()) return;
    RemoveStale();
    std::vector<std::string> argv = {"up"};
    argv.insert(argv.end(), upOptions.begin(), upOptions.end());
    std::string output;
    up_ = true;
    if (!Script(argv, &output)) {
      why_ = "the test bed did not come up: " + output;
      ADD_FAILURE() << why_;  // all it needs is here: a fault of the bed, not a reason to skip
    }
  }
  ~TestBed() {
    Leave();
    if (up_) Script({"down"});
  }
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  const std::string& Why() const { return why_; }
  // "gw", "inet", "c1" ... as the namespace's full name.
  std::string Ns(const std::string& name) const { return prefix_ + name; }

  // Runs the script with our prefix; whether it exited with 0. Its steps wait for events
  // (a lease, a namespace's processes ending) with bounds of their own: this one only
  // ends a script that hangs.
  bool Script(const std::vector<std::string>& args, std::string* output = nullptr) const {
    std::vector<std::string> argv = {SourceDir() + "/scripts/netns-testbed.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(240);
    options.environment["QW_TESTBED_PREFIX"] = prefix_;
    ProcessResult r = RunProcess(argv, options);
    if (output) {
      *output = r.output;
      if (r.timedOut)
        *output += " (timed out)";
      else if (!r.exited || r.exitCode != 0)
        *output += " (exit code " + std::to_string(r.exitCode) + ")";
    }
    return r.exited && r.exitCode == 0;
  }

  // Runs a command in one of the namespaces, ended when it runs longer than timeout.
  bool Exec(const std::string& ns, std::vector<std::string> argv, std::string* output = nullptr,
            std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", Ns(ns)});
    ProcessOptions options;
    options.timeout = timeout;
    ProcessResult r = RunProcess(argv, options);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
  }

  // A command line that asks server for the address of name, a few times, as a
  // resolver does (busybox's nslookup gives up after a few seconds: a busy machine may
  // answer later); its output is the answer's.
  static std::vector<std::string> Lookup(const std::string& name, const std::string& server) {
    return {"sh", "-c",
            "for try in 1 2 3 4 5 6; do busybox nslookup -type=a \"$0\" \"$1\" && exit 0; done; "
            "exit 1",
            name, server};
  }

  // An adapter's MAC address in one of the namespaces as Linux writes it ("" when unread).
  std::string Mac(const std::string& ns, const std::string& adapter) const {
    std::string text;
    if (!Exec(ns, {"cat", "/sys/class/net/" + adapter + "/address"}, &text)) return "";
    return text.substr(0, 17);
  }

  // The lease a customer gets ("ip", "router", "dns", "subnet", "siaddr", "lease"); empty
  // when none came.
  std::map<std::string, std::string> Lease(int customer) const {
    std::string output;
    std::map<std::string, std::string> lease;
    if (!Script({"lease", std::to_string(customer)}, &output)) return lease;
    const size_t at = output.find("lease ");
    if (at == std::string::npos) return lease;
    std::string line = output.substr(at + 6);
    line = line.substr(0, line.find('\n'));
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '|')) {
      const size_t eq = field.find('=');
      if (eq != std::string::npos) lease[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return lease;
  }

  // Moves the calling thread into a namespace of the bed; children it starts are born there.
  bool Enter(const std::string& ns) { return visit_.Enter(Ns(ns)); }
  void Leave() { visit_.Leave(); }

 private:
  static void RemoveStale() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qwtb", 0) != 0 || !name.ends_with("gw")) continue;
      const std::string pid = name.substr(4, name.size() - 6);
      if (std::filesystem::exists("/proc/" + pid, ec)) continue;
      ProcessOptions options;
      options.environment["QW_TESTBED_PREFIX"] = "qwtb" + pid;
      RunProcess({SourceDir() + "/scripts/netns-testbed.sh", "down"}, options);
    }
  }

  std::string prefix_;
  std::string why_;
  bool up_ = false;
  NetnsVisit visit_;
};

}  // namespace qw::test
