#include "platform/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qw {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInOrderOfTheirIntervalsAndReArm) {
  EventLoop loop;
  std::vector<std::string> fired;
  EventLoop::Timer slow(loop, 35ms, [&] { fired.push_back("slow"); });
  EventLoop::Timer fast(loop, 10ms, [&] { fired.push_back("fast"); });
  EventLoop::Timer stopper(loop, 80ms, [&] { loop.Stop(); });
  loop.Run();
  // fast fires about 7 times before stopper, slow twice, and fast always first.
  ASSERT_GE(fired.size(), 5u);
  EXPECT_EQ(fired.front(), "fast");
  int fastCount = 0, slowCount = 0;
  for (auto& f : fired) (f == "fast" ? fastCount : slowCount)++;
  EXPECT_GE(fastCount, 4);
  EXPECT_GE(slowCount, 1);
  EXPECT_LE(slowCount, 3);
  EXPECT_GT(fastCount, slowCount);
}

TEST(EventLoop, DisabledTimerAndZeroIntervalNeverFire) {
  EventLoop loop;
  int a = 0, b = 0;
  EventLoop::Timer disabled(
      loop, 5ms, [&] { ++a; }, false);
  EventLoop::Timer zero(loop, 0ms, [&] { ++b; });
  EventLoop::Timer stopper(loop, 40ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

TEST(EventLoop, TimerDisabledInsideItsHandlerFiresOnce) {
  EventLoop loop;
  int count = 0;
  std::unique_ptr<EventLoop::Timer> t;
  t = std::make_unique<EventLoop::Timer>(loop, 5ms, [&] {
    ++count;
    t->SetEnabled(false);
  });
  EventLoop::Timer stopper(loop, 50ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(count, 1);
}

TEST(EventLoop, PostFromAnotherThreadWakesABlockedLoopAtOnce) {
  EventLoop loop;
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    loop.Post([&] {
      ran = true;
      loop.Stop();
    });
  });
  auto start = std::chrono::steady_clock::now();
  loop.Run();  // no timer at all: only the post can wake it
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(EventLoop, PostedHandlersRunInOrder) {
  EventLoop loop;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop.Post([&, i] { order.push_back(i); });
  loop.Post([&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EventLoop, StopFromAnotherThreadEndsRunWhileItWaits) {
  EventLoop loop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.Stop();
  });
  loop.Run();
  stopper.join();
  EXPECT_TRUE(loop.Stopped());
}

TEST(EventLoop, NestedWaitRunsOtherHandlersAndReturnsAtItsDeadline) {
  EventLoop loop;
  int ticks = 0;
  bool nestedResult = true;
  std::chrono::steady_clock::duration waited{};
  EventLoop::Timer ticker(loop, 5ms, [&] { ++ticks; });
  loop.Post([&] {
    auto start = std::chrono::steady_clock::now();
    nestedResult = loop.ProcessMessagesUntil(start + 60ms, [] { return false; });
    waited = std::chrono::steady_clock::now() - start;
    loop.Stop();
  });
  loop.Run();
  EXPECT_FALSE(nestedResult);
  EXPECT_GE(waited, 60ms);
  EXPECT_GE(ticks, 3);  // the ticker ran inside the nested wait
}

TEST(EventLoop, NestedWaitReturnsAsSoonAsItsConditionHolds) {
  EventLoop loop;
  bool done = false, result = false;
  loop.Post([&] {
    loop.Post([&] { done = true; });
    result =
        loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 10s, [&] { return done; });
    loop.Stop();
  });
  auto start = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(EventLoop, NestingIsBounded) {
  std::string error;
  int depth = 0, deepest = 0;
  EventLoop loop([&](const std::string& e) { error = e; });
  // Each handler posts the next one and waits inside it: the depth must stop growing.
  std::function<void()> recurse = [&] {
    deepest = std::max(deepest, ++depth);
    loop.Post(recurse);
    try {
      loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 200ms, [] { return false; });
    } catch (...) {
      --depth;
      throw;
    }
    --depth;
  };
  loop.Post(recurse);
  EventLoop::Timer stopper(loop, 100ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_NE(error.find("nested"), std::string::npos);
  EXPECT_EQ(deepest, EventLoop::kMaxNesting + 1);
}

TEST(EventLoop, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> errors;
  EventLoop loop([&](const std::string& e) { errors.push_back(e); });
  bool after = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] { after = true; });
  EventLoop::Timer throwing(loop, 5ms, [] { throw std::logic_error("tick"); });
  EventLoop::Timer stopper(loop, 30ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_TRUE(after);
  // The timer may fire before or after the posted handlers on a loaded machine.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "boom"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "tick"), errors.end());
}

TEST(EventLoop, FdWatchDeliversReadinessAndStopsAfterRemoval) {
  EventLoop loop;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string received;
  auto watch =
      std::make_unique<EventLoop::FdWatch>(loop, sv[0], EventLoop::kReadable, [&](uint32_t ev) {
        ASSERT_TRUE(ev & EventLoop::kReadable);
        char buf[64];
        ssize_t n = ::read(sv[0], buf, sizeof buf);
        if (n > 0) received.append(buf, n);
        if (received == "hello") loop.Stop();
      });
  ASSERT_EQ(::write(sv[1], "hello", 5), 5);
  loop.Run();
  EXPECT_EQ(received, "hello");
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(EventLoop, AHandlerMayRemoveAnotherWatchOfTheSameBatch) {
  EventLoop loop;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  std::unique_ptr<EventLoop::FdWatch> wa, wb;
  int calls = 0;
  auto handler = [&](uint32_t) {
    ++calls;
    // Whichever runs first removes both; the other must not be called.
    wa.reset();
    wb.reset();
    loop.Post([&] { loop.Stop(); });
  };
  wa = std::make_unique<EventLoop::FdWatch>(loop, a[0], EventLoop::kReadable, handler);
  wb = std::make_unique<EventLoop::FdWatch>(loop, b[0], EventLoop::kReadable, handler);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  std::this_thread::sleep_for(5ms);
  loop.Run();
  EXPECT_EQ(calls, 1);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(EventLoop, PauseHoldsHandlersUntilResume) {
  EventLoop loop;
  std::atomic<int> ticks{0};
  EventLoop::Timer ticker(loop, 2ms, [&] { ++ticks; });
  std::thread runner([&] { loop.Run(); });
  std::this_thread::sleep_for(30ms);
  loop.Pause();
  std::this_thread::sleep_for(20ms);  // let a handler in flight finish
  int atPause = ticks;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks, atPause);
  loop.Resume();
  std::this_thread::sleep_for(40ms);
  EXPECT_GT(ticks, atPause);
  loop.Stop();
  runner.join();
}

TEST(EventLoop, StopEndsAPausedLoop) {
  EventLoop loop;
  loop.Pause();
  std::thread runner([&] { loop.Run(); });
  std::this_thread::sleep_for(10ms);
  loop.Stop();
  runner.join();  // hangs (and times out) if a paused loop ignored Stop
  EXPECT_TRUE(loop.Stopped());
}

}  // namespace
}  // namespace qw
