#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qw {

struct ProcessOptions {
  std::chrono::milliseconds timeout{10000};        // then the child is killed
  bool captureOutput = true;                       // stdout and stderr joined
  size_t maxOutput = 4 * 1024 * 1024;              // bytes kept; the rest is read and dropped
  std::map<std::string, std::string> environment;  // added to (or replacing in) ours
  std::string workingDirectory;                    // empty: ours
  // At the timeout the child is left running instead of killed, and reaped in the
  // background when it ends (programs that are only waited for a while). Use it with
  // captureOutput off: a child still writing to the closed pipe would get SIGPIPE.
  bool leaveRunningOnTimeout = false;
};

struct ProcessResult {
  bool started = false;
  bool exited = false;  // ended on its own (not by a signal or our kill)
  bool timedOut = false;
  int exitCode = -1;  // when exited
  std::string output;
  std::string error;  // why it could not be started
};

// Runs argv[0] (searched in PATH) with the argument vector, without a shell, stdin from
// /dev/null. Always reaps the child; a child that outlives the timeout is killed (or, with
// leaveRunningOnTimeout, handed to a background reaper thread that waits for it).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Whether an executable of that name is found in PATH (or the path exists and runs).
bool FindExecutable(const std::string& name, std::string* fullPath = nullptr);

// What /proc tells of another process (one that is not our child, such as a daemon we
// started, which forked away). A pid may have been reused since it was written down, so a
// caller checks what the process runs before it signals it.
//   ProcessExecutable: the resolved path of its program; empty when the process is gone
//     or not ours to look at.
//   ProcessArguments: its argument vector; empty when gone.
//   ProcessRunning: it exists and is not a zombie.
std::string ProcessExecutable(pid_t pid);
std::vector<std::string> ProcessArguments(pid_t pid);
bool ProcessRunning(pid_t pid);
// The pid written in a pid file (decimal, optional line end); empty when the file is
// missing or holds anything else.
std::optional<pid_t> ReadPidFile(const std::string& path);

}  // namespace qw
