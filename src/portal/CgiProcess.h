#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qw {

// One run of a CGI program: started from an argument vector (never through a shell) in
// a process group of its own, with exactly the environment given, the request body on
// its standard input and its standard output and error gathered. At the time limit, or
// when the output passes its cap, the whole process group is killed. The child is always
// reaped before the call returns.
struct TCgiRun {
  std::string Program;                 // absolute path of the program to run
  std::vector<std::string> Arguments;  // after the program's own name
  std::string WorkingFolder;
  std::vector<std::string> Environment;  // "NAME=value", nothing else inherited
  std::string Input;                     // the request body
  std::chrono::milliseconds TimeLimit{30000};
  size_t MaxOutput = 4 * 1024 * 1024;
  // When set, the child drops to this user and group (and no supplementary groups)
  // before it runs the program.
  std::optional<uid_t> RunAsUser;
  std::optional<gid_t> RunAsGroup;
};

struct TCgiResult {
  bool Started = false;
  bool TimedOut = false;
  bool OutputTooLarge = false;
  int ExitStatus = -1;  // the wait status's exit code, -1 when killed by a signal
  std::string Output;   // standard output, at most MaxOutput bytes
  std::string Errors;   // standard error, at most 4 KiB
  std::string Failure;  // why it could not be started
};

TCgiResult RunCgiProcess(const TCgiRun& run);

// The user and group a CGI program runs as: nullopt when the server does not run as
// root (it then keeps our own); raises std::runtime_error when the named user is unknown,
// so that a missing user never means running programs as root.
struct TCgiIdentity {
  uid_t User;
  gid_t Group;
};
std::optional<TCgiIdentity> CgiIdentity(const std::string& userName);

}  // namespace qw
