#include "portal/CgiProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/UniqueFd.h"

namespace qw {

namespace {

constexpr size_t kMaxErrors = 4096;

struct TPipe {
  UniqueFd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

// Blocks SIGPIPE on this thread while the child's input is written (a child that exits
// without reading must not end the server), and drops a pending one afterwards.
class TPipeSignalGuard {
 public:
  TPipeSignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~TPipeSignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const TCgiRun& run, char* const* argv, char* const* envp, int in,
                            int out, int err) {
  ::setpgid(0, 0);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!run.WorkingFolder.empty() && ::chdir(run.WorkingFolder.c_str()) != 0) ::_exit(127);
  if (run.RunAsGroup || run.RunAsUser) {
    if (::setgroups(0, nullptr) != 0) ::_exit(127);
    if (run.RunAsGroup && ::setgid(*run.RunAsGroup) != 0) ::_exit(127);
    if (run.RunAsUser && ::setuid(*run.RunAsUser) != 0) ::_exit(127);
  }
  ::execve(run.Program.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

std::optional<TCgiIdentity> CgiIdentity(const std::string& userName) {
  if (::geteuid() != 0) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(userName.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
      found->pw_uid == 0)
    throw std::runtime_error("CGI user \"" + userName + "\" is not an unprivileged user here");
  return TCgiIdentity{found->pw_uid, found->pw_gid};
}

TCgiResult RunCgiProcess(const TCgiRun& run) {
  TCgiResult result;
  TPipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    result.Failure = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<std::string> args{run.Program};
  args.insert(args.end(), run.Arguments.begin(), run.Arguments.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = run.Environment;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.Failure = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0)
    ExecChild(run, argv.data(), envp.data(), in.read.Get(), out.write.Get(), err.write.Get());
  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  result.Started = true;
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  for (int fd : {in.write.Get(), out.read.Get(), err.read.Get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (run.Input.empty()) in.write.Reset();

  TPipeSignalGuard noSigpipe;
  auto deadline = std::chrono::steady_clock::now() + run.TimeLimit;
  size_t written = 0;
  char buffer[8192];
  while (out.read.Valid() || err.read.Valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      break;
    }
    pollfd fds[3] = {
        {out.read.Get(), POLLIN, 0}, {err.read.Get(), POLLIN, 0}, {in.write.Get(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[2].revents) {
      ssize_t n = ::write(in.write.Get(), run.Input.data() + written, run.Input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = run.Input.size();  // it stopped reading
      if (written == run.Input.size()) in.write.Reset();
    }
    if (fds[0].revents) {
      ssize_t n = ::read(out.read.Get(), buffer, sizeof buffer);
      if (n > 0) result.Output.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) out.read.Reset();
      if (result.Output.size() > run.MaxOutput) {
        result.OutputTooLarge = true;
        result.Output.resize(run.MaxOutput);
        break;
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err.read.Get(), buffer, sizeof buffer);
      if (n > 0 && result.Errors.size() < kMaxErrors)
        result.Errors.append(buffer,
                             std::min(static_cast<size_t>(n), kMaxErrors - result.Errors.size()));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) err.read.Reset();
    }
  }
  // Wait for the program without reaping it, so that its group id stays reserved until
  // the whole group is killed: whatever it started ends with the request.
  if (result.TimedOut || result.OutputTooLarge) ::kill(-pid, SIGKILL);
  while (true) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline && !result.TimedOut) {
      result.TimedOut = true;  // output closed, but the program still runs
      ::kill(-pid, SIGKILL);
    }
    ::usleep(1000);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qw
