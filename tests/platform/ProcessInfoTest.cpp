#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Process.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(ProcessInfo, APidFileHoldsOneDecimalPidOrNothing) {
  test::TempDir dir;
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  for (const Case& c : std::vector<Case>{{"1234\n", 1234},
                                         {"1234", 1234},
                                         {"1234\r\n", 1234},
                                         {"", std::nullopt},
                                         {"0\n", std::nullopt},
                                         {"-5\n", std::nullopt},
                                         {" 12\n", std::nullopt},
                                         {"12abc\n", std::nullopt},
                                         {"99999999999\n", std::nullopt}}) {
    EXPECT_EQ(ReadPidFile(test::PutFile(dir, "p.pid", c.text)), c.pid) << c.text;
  }
  EXPECT_EQ(ReadPidFile(dir.Path() + "/missing.pid"), std::nullopt);
}

// What /proc says of a child: its program and arguments while it runs; a zombie or a reaped
// child no longer runs.
TEST(ProcessInfo, ProcSaysWhatAProcessRunsAndWhenItIsGone) {
  std::string sleepPath;
  ASSERT_TRUE(FindExecutable("sleep", &sleepPath));
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(sleepPath.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200 && ProcessArguments(child) != std::vector<std::string>{"sleep", "30"};
       ++i)
    ::usleep(5000);
  EXPECT_EQ(ProcessArguments(child), (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(ProcessExecutable(child), std::filesystem::canonical(sleepPath).string());
  EXPECT_TRUE(ProcessRunning(child));
  ::kill(child, SIGKILL);
  for (int i = 0; i < 200 && ProcessRunning(child); ++i) ::usleep(5000);
  EXPECT_FALSE(ProcessRunning(child)) << "a zombie does not run";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessRunning(child));
  EXPECT_TRUE(ProcessArguments(child).empty());
  EXPECT_EQ(ProcessExecutable(child), "");
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-1));
}

}  // namespace
}  // namespace qw
