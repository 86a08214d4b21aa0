#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/UniqueFd.h"

namespace qw::test {

// A network namespace of the test's own holding a veth pair ("qwa" and "qwb", up, IPv6
// off so that no router solicitation wanders in). Enter() moves the calling thread into it
// (threads it starts afterwards are born there); the destructor moves it back and removes
// the namespace, and a namespace left by a test process that was killed is removed by the
// next one. Needs root and the ip program: Why() says what is missing.
class TestNetns {
 public:
  TestNetns() : name_("qwgw" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (!FindExecutable("ip")) {
      why_ = "the ip program (iproute2) is not installed";
      return;
    }
    RemoveStale();
    if (!Run({"ip", "netns", "add", name_})) {
      why_ = "ip netns add failed";
      return;
    }
    created_ = true;
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
             {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "qwa", "type", "veth", "peer", "name", "qwb"},
             {"ip", "link", "set", "qwa", "up"},
             {"ip", "link", "set", "qwb", "up"}}) {
      step.insert(step.begin(), {"ip", "netns", "exec", name_});
      if (!Run(step)) {
        why_ = "setting up the namespace failed at: " + step[4] + " " + step[5];
        return;
      }
    }
  }
  ~TestNetns() {
    Leave();
    if (created_) Run({"ip", "netns", "del", name_});
  }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }

  // Runs a command inside the namespace; whether it exited with 0.
  bool Exec(std::vector<std::string> argv, std::string* output = nullptr) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return Run(argv, output);
  }

  bool Enter() {
    original_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    return original_.Valid() && target.Valid() && ::setns(target.Get(), CLONE_NEWNET) == 0;
  }
  void Leave() {
    if (original_.Valid()) ::setns(original_.Get(), CLONE_NEWNET);
    original_.Reset();
  }

  // Namespaces of earlier test processes that were killed before they could remove them.
  static void RemoveStale() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qwgw", 0) != 0) continue;
      if (!std::filesystem::exists("/proc/" + name.substr(4), ec))
        Run({"ip", "netns", "del", name});
    }
  }

  static bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    ProcessResult r = RunProcess(argv, options);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
  }

 private:
  std::string name_;
  std::string why_;
  bool created_ = false;
  UniqueFd original_;
};

}  // namespace qw::test
