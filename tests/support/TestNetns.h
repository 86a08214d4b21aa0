#pragma once

// Network namespaces for tests and benchmarks, so that nothing they send leaves a network
// of their own. Two forms:
//   - TestNetns: a named namespace ("ip netns exec NAME" reaches it) that a thread may enter
//     and leave, holding a veth pair or loopback only;
//   - InPrivateNetwork: a nameless namespace for one function run on a thread of its own.
// Both need root and the ip program (iproute2). No gtest here: benchmarks use it too.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/UniqueFd.h"

namespace qw::test {

// Why this process cannot make network namespaces; "" when it can.
inline std::string NetnsUnavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!FindExecutable("ip")) return "the ip program (iproute2) is not installed";
  return "";
}

// Moves the calling thread into named network namespaces and back to where it was first.
class NetnsVisit {
 public:
  ~NetnsVisit() { Leave(); }
  bool Enter(const std::string& name) {
    if (!original_.Valid())
      original_.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return original_.Valid() && target.Valid() && ::setns(target.Get(), CLONE_NEWNET) == 0;
  }
  void Leave() {
    if (original_.Valid()) ::setns(original_.Get(), CLONE_NEWNET);
    original_.Reset();
  }

 private:
  UniqueFd original_;
};

// A network namespace of the test's own, loopback up and IPv6 off (so that no router
// solicitation wanders in), holding either a veth pair ("qwa" and "qwb", up) or nothing
// more. Its name is "qwgw", the process id and a count, so several may live at once.
// Enter() moves the calling thread into it (threads and programs it starts afterwards are
// born there); the destructor moves it back and removes the namespace, and namespaces left
// by a process that was killed are removed by the next one. Why() says what is missing or
// what failed.
class TestNetns {
 public:
  enum Adapters { kVethPair, kLoopbackOnly };

  explicit TestNetns(Adapters adapters = kVethPair)
      : name_(kPrefix + std::to_string(::getpid()) + "n" + std::to_string(NextNumber())) {
    why_ = NetnsUnavailable();
    if (!why_.empty()) return;
    RemoveStale();
    if (!Run({"ip", "netns", "add", name_})) {
      why_ = "ip netns add failed";
      return;
    }
    created_ = true;
    std::vector<std::vector<std::string>> steps = {
        {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
        {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
        {"ip", "link", "set", "lo", "up"}};
    if (adapters == kVethPair) {
      steps.push_back({"ip", "link", "add", "qwa", "type", "veth", "peer", "name", "qwb"});
      steps.push_back({"ip", "link", "set", "qwa", "up"});
      steps.push_back({"ip", "link", "set", "qwb", "up"});
    }
    for (const auto& step : steps)
      if (!Exec(step)) {
        why_ = "setting up the namespace failed at: " + step[0] + " " + step[1] + " " + step[2];
        return;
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

  // Moves the calling thread in; Leave (or the destructor) moves it back.
  bool Enter() { return visit_.Enter(name_); }
  void Leave() { visit_.Leave(); }

  // Runs a program (in the calling thread's namespace) and waits for it to end (at most
  // 120 s: namespaces are made one at a time across the machine, and a busy one takes its
  // time); whether it exited with 0.
  static bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    ProcessResult r = RunProcess(argv, options);
    if (output) *output = r.output;
    return r.exited && r.exitCode == 0;
  }

 private:
  static constexpr const char* kPrefix = "qwgw";

  static int NextNumber() {
    static std::atomic<int> next{0};
    return ++next;
  }

  // Namespaces of earlier processes that were killed before they could remove them: the
  // process id between the prefix and the "n" names no running process.
  static void RemoveStale() {
    std::error_code ec;
    const std::string prefix = kPrefix;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string pid =
          name.substr(prefix.size(), name.find('n', prefix.size()) - prefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!std::filesystem::exists("/proc/" + pid, ec)) Run({"ip", "netns", "del", name});
    }
  }

  std::string name_;
  std::string why_;
  bool created_ = false;
  NetnsVisit visit_;
};

// Runs fn on a thread of its own in a new, nameless network namespace holding only
// loopback (down); programs fn starts are born there, and the namespace goes with the
// thread. "" when fn ran, else why the namespace could not be made.
template <class Fn>
[[nodiscard]] std::string InPrivateNetwork(Fn fn) {
  std::string failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + ::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return failure;
}

}  // namespace qw::test
