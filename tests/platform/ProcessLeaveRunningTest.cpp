#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.h"

namespace qw {
namespace {

// The pids of this process's children, zombies included.
int CountChildren() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++count;
  }
  ::closedir(proc);
  return count;
}

TEST(ProcessLeaveRunning, ChildOutlivesTheWaitAndIsReapedLater) {
  const int before = CountChildren();
  ASSERT_GE(before, 0);
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(100);
  options.captureOutput = false;
  options.leaveRunningOnTimeout = true;
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({"sleep", "1"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(CountChildren(), before + 1) << "the child must still run";

  // It ends after a second; the reaper must collect it (no zombie stays).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CountChildren() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountChildren(), before);
}

}  // namespace
}  // namespace qw
