#include "platform/CrashHandler.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace qw {
namespace {

// Runs crash() in a child with the handler installed; returns the child's wait status.
template <class F>
int CrashInChild(const std::string& report, F crash) {
  pid_t pid = ::fork();
  if (pid == 0) {
    InstallCrashHandler(report);
    AppendCrashExtraInfo("\r\nSELECT * FROM Users");
    SetCrashLanguageCode("eng");
    crash();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashHandler, FatalSignalWritesAPrivateReportAndStillEndsTheProcess) {
  test::TempDir dir;
  std::string report = dir / "QuaywiseServer.elf";
  int status = CrashInChild(report, [] { ::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string text = test::ReadFile(report);
  EXPECT_NE(text.find("Cause: SIGSEGV"), std::string::npos);
  EXPECT_NE(text.find("Backtrace:"), std::string::npos);
  // The extra info, then the language the program runs in, each on its own line.
  EXPECT_NE(text.find("Extra info : \r\nSELECT * FROM Users\r\nLanguage=eng\r\n"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashHandler, TerminateReportsTheExceptionOnce) {
  test::TempDir dir;
  std::string report = dir / "QuaywiseServer.elf";
  int status = CrashInChild(report, [] {
    try {
      throw std::runtime_error("unexpected state");
    } catch (...) {
      std::terminate();
    }
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string text = test::ReadFile(report);
  EXPECT_NE(text.find("Cause: std::terminate: unexpected state"), std::string::npos);
  // abort() after the report must not add a second one.
  EXPECT_EQ(text.find("SIGABRT"), std::string::npos);
}

TEST(CrashHandler, ExtraInfoKeepsTheNewestBytes) {
  ClearCrashExtraInfo();
  AppendCrashExtraInfo(std::string(kExtraInfoCapacity - 2, 'a'));
  AppendCrashExtraInfo("bcdef");
  std::string info = CrashExtraInfo();
  EXPECT_EQ(info.size(), kExtraInfoCapacity);
  EXPECT_EQ(info.substr(info.size() - 5), "bcdef");
  AppendCrashExtraInfo(std::string(kExtraInfoCapacity + 10, 'z'));
  EXPECT_EQ(CrashExtraInfo(), std::string(kExtraInfoCapacity, 'z'));
  ClearCrashExtraInfo();
  EXPECT_EQ(CrashExtraInfo(), "");
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

// Recursion without end on a thread of its own: only that thread's signal stack lets the
// handler run.
int Deep(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (n < 0) return 0;  // never: keeps the compiler from calling the recursion endless
  return Deep(n + 1) + pad[0];
}

TEST(CrashHandler, AStackOverflowOnAnotherThreadIsReported) {
  test::TempDir dir;
  std::string report = dir / "QuaywiseServer.elf";
  int status = CrashInChild(report, [] {
    std::thread t([] {
      InstallCrashStackForThisThread();
      Deep(0);
    });
    t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(test::ReadFile(report).find("Cause: SIGSEGV"), std::string::npos);
}

}  // namespace
}  // namespace qw
