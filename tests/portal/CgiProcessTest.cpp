#include "portal/CgiProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CgiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(dir_.Path(), fs::perms(0755)); }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    test::WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  TCgiRun Run(const std::string& program) {
    TCgiRun run;
    run.Program = program;
    run.WorkingFolder = dir_.Path();
    run.TimeLimit = 10s;
    return run;
  }
  test::TempDir dir_;
};

// True while the process exists and is not a zombie left for its parent to reap.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST_F(CgiProcessTest, ArgumentsGoAsOneVectorEntryAndTheEnvironmentIsOnlyWhatIsGiven) {
  ::setenv("QW_SERVER_SECRET", "must-not-leak", 1);
  TCgiRun run = Run(Script(
      "echo", R"sh(printf 'args=%s|%s\n' "$#" "$1"; env; printf 'pwd=%s\n' "$(pwd)"; cat)sh"));
  run.Arguments = {"a b; rm -rf / `x` $(y) \"q\""};
  run.Environment = {"QUERY_STRING=a%20b", "REQUEST_METHOD=POST"};
  run.Input = "posted body";
  TCgiResult r = RunCgiProcess(run);
  ::unsetenv("QW_SERVER_SECRET");
  ASSERT_TRUE(r.Started) << r.Failure;
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_NE(r.Output.find("args=1|a b; rm -rf / `x` $(y) \"q\"\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("QUERY_STRING=a%20b\n"), std::string::npos);
  EXPECT_EQ(r.Output.find("QW_SERVER_SECRET"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("pwd=" + fs::canonical(dir_.Path()).string()), std::string::npos);
  EXPECT_NE(r.Output.find("posted body"), std::string::npos);
}

TEST_F(CgiProcessTest, TheTimeLimitKillsTheWholeProcessGroup) {
  std::string pidFile = dir_ / "child.pid";
  TCgiRun run = Run(Script(
      "slow", "/bin/sleep 60 >/dev/null 2>&1 &\necho $! > " + pidFile + "\nexec /bin/sleep 60\n"));
  run.TimeLimit = 500ms;
  auto start = std::chrono::steady_clock::now();
  TCgiResult r = RunCgiProcess(run);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t child = std::stoi(test::ReadFile(pidFile));
  EXPECT_TRUE(test::WaitUntil([&] { return !Alive(child); }, 5s))
      << "the program's own child outlived the time limit";
}

TEST_F(CgiProcessTest, OutputBeyondTheCapStopsTheProgram) {
  TCgiRun run = Run(Script("flood", "exec /usr/bin/yes\n"));
  run.MaxOutput = 100000;
  TCgiResult r = RunCgiProcess(run);
  EXPECT_TRUE(r.OutputTooLarge);
  EXPECT_EQ(r.Output.size(), 100000u);
}

TEST_F(CgiProcessTest, AProgramThatCannotRunOrDiesIsReported) {
  TCgiResult missing = RunCgiProcess(Run(dir_ / "nothing-here"));
  EXPECT_TRUE(missing.Started);  // the child starts, its exec fails
  EXPECT_EQ(missing.ExitStatus, 127);
  EXPECT_TRUE(missing.Output.empty());
  TCgiResult failing = RunCgiProcess(Run(Script("fail", "echo oops >&2\nexit 3\n")));
  EXPECT_EQ(failing.ExitStatus, 3);
  EXPECT_EQ(failing.Errors, "oops\n");
  // A program that does not read its input does not stop the server (no SIGPIPE).
  TCgiRun deaf = Run(Script("deaf", "exit 0\n"));
  deaf.Input = std::string(1 << 20, 'x');
  EXPECT_EQ(RunCgiProcess(deaf).ExitStatus, 0);
}

TEST_F(CgiProcessTest, AsRootProgramsRunAsTheUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  auto identity = CgiIdentity("nobody");
  ASSERT_TRUE(identity);
  EXPECT_NE(identity->User, 0u);
  EXPECT_THROW(CgiIdentity("no-such-user-here"), std::runtime_error);
  EXPECT_THROW(CgiIdentity("root"), std::runtime_error);
  TCgiRun run = Run(Script("whoami", "/usr/bin/id -u\n/usr/bin/id -G\n"));
  run.RunAsUser = identity->User;
  run.RunAsGroup = identity->Group;
  TCgiResult r = RunCgiProcess(run);
  EXPECT_EQ(r.Output,
            std::to_string(identity->User) + "\n" + std::to_string(identity->Group) + "\n")
      << r.Errors;
}

}  // namespace
}  // namespace qw
