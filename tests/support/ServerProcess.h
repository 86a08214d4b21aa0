#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SourceDir.h"
#include "support/SpawnArguments.h"

namespace qw::test {

// The path of the built server, from the build folder CTest passes in QW_BINARY_DIR.
inline std::string ServerBinary() {
  const char* dir = ::getenv("QW_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/QuaywiseServer";
}

// The real QuaywiseServer as a child process, with its own environment additions. Its
// output goes to a file so that a test can show it when something fails.
class ServerProcess {
 public:
  // wrapper: a program (absolute path) and its arguments that run the server as their
  // last arguments, in the same process (one that execs it, such as unshare); none by
  // default.
  ServerProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                const std::string& outputFile, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(ServerBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = EnvironmentWith(env);
    std::vector<char*> cargv = NullEnded(argv), cenv = NullEnded(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ServerProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The raw wait status once the process has ended within timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t w = ::waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  bool Running() { return !WaitForExit(std::chrono::milliseconds(0)); }

  // Exit code when it exited normally, else -signal.
  static int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until pred() holds or the timeout passes.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qw::test
