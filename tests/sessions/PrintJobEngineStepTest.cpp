// The print-job engine's steps in a start sequence of the test's own, and the handlers of
// its messages on the command server the sequence makes.
#include "sessions/PrintJobEngineStep.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "service/EngineSequence.h"
#include "sessions/PrinterMonitorEngine.h"
#include "sessions/SessionsEngines.h"
#include "sessions/SocketsManager.h"
#include "support/DataFolder.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class PrintJobEngineStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No spooler at all: the engine says so and goes on.
    const char* old = ::getenv("CUPS_SERVER");
    if (old) savedServer_ = old;
    ::setenv("CUPS_SERVER", (data_.Root() + "/no-spooler.sock").c_str(), 1);
    SetEngineLoop(&loop_);
    sequence_.AttachStart(StartStepId::Database, [] { return true; });
  }
  void TearDown() override {
    sequence_.ServerEngineStop();
    SetEngineLoop(nullptr);
    if (savedServer_)
      ::setenv("CUPS_SERVER", savedServer_->c_str(), 1);
    else
      ::unsetenv("CUPS_SERVER");
  }

  test::ScopedDataFolder data_;
  std::optional<std::string> savedServer_;
  EventLoop loop_;
  TEngineSequence sequence_;
};

TEST_F(PrintJobEngineStepTest, TheStepMakesTheEngineAndTheStopFreesIt) {
  AttachSessionsEngines(sequence_, 0);
  EXPECT_TRUE(sequence_.HasStart(StartStepId::PrinterMonitorEngine));
  loop_.AttachToThisThread();
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
  ASSERT_TRUE(PrinterMonitorEngine.Exists());
  std::thread engine([&] { loop_.Run(); });
  {
    // Messages 17 and 18 have their handlers: a host without a session is answered.
    auto monitor = test::FrameClient::Connect(SocketsManager->Port());
    const std::string reply = monitor.Request("TipoMessaggio=17\r\nHost=PC-1");
    EXPECT_TRUE(reply.starts_with("ErrorMsg=")) << reply;
  }
  EXPECT_TRUE(test::WaitUntil(
      [&] { return data_.Log().find("No printer is watched yet") != std::string::npos; }, 10s))
      << data_.Log();
  EXPECT_EQ(PrinterMonitorEngine->PrinterCount(), -1);
  loop_.Stop();
  engine.join();
  sequence_.ServerEngineStop();
  EXPECT_FALSE(PrinterMonitorEngine.Exists());
}

TEST_F(PrintJobEngineStepTest, AFailedStartReleasesTheEngine) {
  AttachSessionsEngines(sequence_, 0);
  sequence_.AttachStart(StartStepId::Listening, [] { return false; });
  loop_.AttachToThisThread();
  EXPECT_FALSE(sequence_.ServerEngineStart());
  EXPECT_TRUE(PrinterMonitorEngine.Exists());
  sequence_.ReleaseWithProcess();
  EXPECT_FALSE(PrinterMonitorEngine.Exists());
}

}  // namespace
}  // namespace qw
