#include "service/QuaywiseMainThread.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "service/EngineSequence.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// What the releases saw: their order, their thread, and whether the engine loop still
// existed (the instances they free hold timers and sockets on it).
struct Releases {
  std::vector<std::string> order;
  std::thread::id thread;
  bool loopAlive = false;
};

void AttachReleases(TEngineSequence& sequence, Releases& seen) {
  sequence.AttachRelease([&] { seen.order.push_back("operators"); });
  sequence.AttachRelease([&] {
    seen.order.push_back("command server");
    seen.thread = std::this_thread::get_id();
    seen.loopAlive = EngineLoopExists();
  });
}

// A start that fails after the command server was made runs no stop sequence, but what
// was made is still released on the engine thread, while its loop exists, before the
// thread reports its end: nothing is left for the destructors of static objects.
TEST(QuaywiseMainThreadTest, AFailedStartReleasesWhatWasMade) {
  test::ScopedDataFolder data;
  TEngineSequence sequence;
  Releases seen;
  bool stopRan = false, selfStop = false;
  std::thread::id engineThread;
  sequence.AttachStart(StartStepId::Database, [] { return true; });
  sequence.AttachStart(StartStepId::SocketsManager, [&] {
    engineThread = std::this_thread::get_id();
    return true;
  });
  sequence.AttachStart(StartStepId::Listening, [] { return false; });
  sequence.AttachStop(StopStepId::SocketsManager, [&] { stopRan = true; });
  AttachReleases(sequence, seen);

  TQuaywiseMainThread::Hooks hooks;
  hooks.requestSelfStop = [&] { selfStop = true; };
  TQuaywiseMainThread thread(sequence, hooks);
  thread.Start();
  ASSERT_TRUE(thread.WaitFor(10s));
  EXPECT_TRUE(selfStop);
  EXPECT_FALSE(stopRan);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"command server", "operators"}));
  EXPECT_EQ(seen.thread, engineThread);
  EXPECT_TRUE(seen.loopAlive);
  EXPECT_NE(test::ReadFile(data.File("ServerErrors.txt")).find("\"Failed to start engines.\""),
            std::string::npos);
}

// After a normal run the releases come after the stop sequence.
TEST(QuaywiseMainThreadTest, AStoppedRunReleasesAfterTheStopSequence) {
  test::ScopedDataFolder data;
  TEngineSequence sequence;
  Releases seen;
  std::vector<std::string> order;
  sequence.AttachStart(StartStepId::Database, [] { return true; });
  sequence.AttachStart(StartStepId::Listening, [] { return true; });
  sequence.AttachStop(StopStepId::SocketsManager, [&] { order.push_back("stop"); });
  sequence.AttachRelease([&] { order.push_back("release"); });
  AttachReleases(sequence, seen);

  EnginesStarted = false;
  TQuaywiseMainThread thread(sequence, {});
  thread.Start();
  for (int i = 0; i < 1000 && !EnginesStarted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(EnginesStarted);
  thread.RequestStop();
  ASSERT_TRUE(thread.WaitFor(10s));
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "release"}));
  EXPECT_EQ(seen.order, (std::vector<std::string>{"command server", "operators"}));
  EXPECT_TRUE(seen.loopAlive);
}

}  // namespace
}  // namespace qw
