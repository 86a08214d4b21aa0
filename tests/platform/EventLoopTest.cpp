#include "platform/EventLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qw {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInOrderOfTheirIntervalsAndReArm) {
  // Judged by order and by the least time to each firing, which a busy machine can only
  // lengthen: each timer re-arms from the loop's wake-up that fired it, so its k-th firing
  // comes k intervals after the start or later, and the shorter one is due first. (Two
  // firings may seem closer than an interval: a handler notes its time after the wake-up.)
  using Clock = std::chrono::steady_clock;
  EventLoop loop;
  std::vector<std::pair<std::string, Clock::time_point>> fired;
  int fastCount = 0, slowCount = 0;
  auto note = [&](const char* name, int& count) {
    fired.emplace_back(name, Clock::now());
    ++count;
    if (fastCount >= 6 && slowCount >= 2) loop.Stop();
  };
  const Clock::time_point start = Clock::now();
  EventLoop::Timer slow(loop, 35ms, [&] { note("slow", slowCount); });
  EventLoop::Timer fast(loop, 10ms, [&] { note("fast", fastCount); });
  EventLoop::Timer giveUp(loop, 60s, [&] { loop.Stop(); });
  loop.Run();
  ASSERT_GE(fastCount, 6);
  ASSERT_GE(slowCount, 2);
  EXPECT_EQ(fired.front().first, "fast");
  for (const char* name : {"fast", "slow"}) {
    SCOPED_TRACE(name);
    const auto interval = std::string(name) == "fast" ? 10ms : 35ms;
    int k = 0;
    for (const auto& [which, at] : fired) {
      if (which != name) continue;
      EXPECT_GE(at - start, ++k * interval) << "firing " << k;
    }
  }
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
    // Forty intervals of the ticker: however busy the machine, some are due in the wait.
    nestedResult = loop.ProcessMessagesUntil(start + 200ms, [] { return false; });
    waited = std::chrono::steady_clock::now() - start;
    loop.Stop();
  });
  loop.Run();
  EXPECT_FALSE(nestedResult);
  EXPECT_GE(waited, 200ms);
  EXPECT_GE(ticks, 1);  // the ticker ran inside the nested wait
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

// Runs the loop on a thread of its own until the test ends.
class LoopThread {
 public:
  explicit LoopThread(EventLoop& loop) : loop_(loop), thread_([this] { loop_.Run(); }) {}
  ~LoopThread() {
    loop_.Stop();
    thread_.join();
  }

 private:
  EventLoop& loop_;
  std::thread thread_;
};

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventLoop, DestroyingOffTheLoopThreadWaitsForTheHandlerInFlight) {
  // Each row makes a handler that is running when another thread destroys its owner: the
  // destructor must return only after the handler is done with what it uses.
  enum Kind { kTimer, kWatch };
  for (Kind kind : {kTimer, kWatch}) {
    SCOPED_TRACE(kind == kTimer ? "timer" : "fd watch");
    EventLoop loop;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    std::atomic<bool> entered{false}, finished{false};
    auto handler = [&] {
      entered = true;
      std::this_thread::sleep_for(150ms);
      finished = true;
    };
    std::unique_ptr<EventLoop::Timer> timer;
    std::unique_ptr<EventLoop::FdWatch> watch;
    if (kind == kTimer)
      timer = std::make_unique<EventLoop::Timer>(loop, 1ms, handler);
    else
      watch = std::make_unique<EventLoop::FdWatch>(loop, sv[0], EventLoop::kReadable,
                                                   [&](uint32_t) { handler(); });
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    {
      LoopThread runner(loop);
      ASSERT_TRUE(Eventually([&] { return entered.load(); }));
      timer.reset();
      watch.reset();
      EXPECT_TRUE(finished) << "the destructor returned while its handler still ran";
    }
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(EventLoop, AWatchWhoseFdWasClosedFirstLeavesTheNewOwnerOfTheNumberAlone) {
  EventLoop loop;
  int a[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  auto stale =
      std::make_unique<EventLoop::FdWatch>(loop, a[0], EventLoop::kReadable, [](uint32_t) {});
  // The wrong order: the fd is closed while its watch lives, and the number is reused.
  const int number = a[0];
  ::close(a[0]);
  int b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  ASSERT_EQ(b[0], number) << "the kernel did not reuse the lowest free number";
  bool called = false;
  EventLoop::FdWatch fresh(loop, b[0], EventLoop::kReadable, [&](uint32_t) {
    char c;
    [[maybe_unused]] ssize_t n = ::read(b[0], &c, 1);
    called = true;
  });
  stale.reset();  // must not unregister the fresh watch of the same number
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 2s, [&] { return called; });
  EXPECT_TRUE(called);
  for (int fd : {a[1], b[0], b[1]}) ::close(fd);
}

TEST(EventLoop, ReArmingATimerKeepsOneEntry) {
  EventLoop loop;
  EventLoop::Timer idle(loop, 60s, [] {});
  EventLoop::Timer other(loop, 30s, [] {});
  EXPECT_EQ(loop.TimerEntriesForTest(), 2u);
  // An idle timeout re-armed on every message, a million times.
  for (int i = 0; i < 1000000; ++i) {
    if (i % 2)
      idle.SetEnabled(true);
    else
      idle.SetInterval(60s);
  }
  EXPECT_EQ(loop.TimerEntriesForTest(), 2u);
  idle.SetEnabled(false);
  EXPECT_EQ(loop.TimerEntriesForTest(), 1u);
  idle.SetEnabled(true);
  idle.SetInterval(0ms);  // never fires: nothing to keep
  EXPECT_EQ(loop.TimerEntriesForTest(), 1u);
}

TEST(EventLoop, ReArmedTimersStillFireInDueOrder) {
  // Moves entries up and down the heap and checks the order they fire in.
  EventLoop loop;
  std::vector<int> fired;
  std::vector<std::unique_ptr<EventLoop::Timer>> timers;
  for (int i = 0; i < 8; ++i)
    timers.push_back(
        std::make_unique<EventLoop::Timer>(loop, std::chrono::milliseconds(500 + i), [&, i] {
          fired.push_back(i);
          timers[i]->SetEnabled(false);
        }));
  // Reverse the order: timer i now fires after (7 - i) * 15 ms.
  for (int i = 0; i < 8; ++i) timers[i]->SetInterval(std::chrono::milliseconds(20 + (7 - i) * 15));
  timers[3]->SetEnabled(false);
  loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 5s,
                            [&] { return fired.size() == 7; });
  EXPECT_EQ(fired, (std::vector<int>{7, 6, 5, 4, 2, 1, 0}));
}

TEST(EventLoop, ManyTimersReArmedAtRandomFireInDueOrder) {
  // Re-arming moves entries up, down and out of the middle of the heap; whatever the
  // moves, each timer fires once, in the order of its last arming plus its interval.
  EventLoop loop;
  std::mt19937 random(20261217);
  constexpr int kTimers = 200;
  std::vector<std::unique_ptr<EventLoop::Timer>> timers;
  // Each timer's due time lies between its arming's two readings of the clock, however
  // long this thread was held up in between.
  std::vector<std::chrono::steady_clock::time_point> dueFrom(kTimers), dueTo(kTimers);
  std::vector<int> fired;
  for (int i = 0; i < kTimers; ++i)
    timers.push_back(std::make_unique<EventLoop::Timer>(loop, 10s, [&, i] {
      fired.push_back(i);
      timers[i]->SetEnabled(false);
    }));
  std::vector<bool> enabled(kTimers, true);
  for (int step = 0; step < 20000; ++step) {
    int i = static_cast<int>(random() % kTimers);
    const auto before = std::chrono::steady_clock::now();
    if (random() % 4 == 0) {
      enabled[i] = !enabled[i];
      timers[i]->SetEnabled(enabled[i]);
    } else {
      timers[i]->SetInterval(std::chrono::milliseconds(50 + random() % 400));
    }
    dueFrom[i] = before + timers[i]->Interval();
    dueTo[i] = std::chrono::steady_clock::now() + timers[i]->Interval();
  }
  size_t expected = 0;
  for (int i = 0; i < kTimers; ++i) expected += enabled[i];
  EXPECT_EQ(loop.TimerEntriesForTest(), expected);
  loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 10s,
                            [&] { return fired.size() == expected; });
  ASSERT_EQ(fired.size(), expected);
  for (size_t k = 0; k < fired.size(); ++k) {
    EXPECT_TRUE(enabled[fired[k]]) << "a disabled timer fired: " << fired[k];
    if (k > 0) {
      EXPECT_LE(dueFrom[fired[k - 1]], dueTo[fired[k]]) << "at " << k;
    }
  }
  EXPECT_EQ(loop.TimerEntriesForTest(), 0u);
}

TEST(EventLoop, ANestedWaitFromAnotherThreadThrows) {
  EventLoop loop;
  LoopThread runner(loop);
  std::atomic<bool> started{false};
  loop.Post([&] { started = true; });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_THROW(
      loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 50ms, [] { return false; }),
      std::logic_error);
  // The loop thread is still the loop thread.
  std::atomic<int> inLoop{-1};
  loop.Post([&] { inLoop = loop.InLoopThread() ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return inLoop.load() >= 0; }));
  EXPECT_EQ(inLoop, 1);
  EXPECT_FALSE(loop.InLoopThread());
}

TEST(EventLoop, ADueTimerCancelledByAnotherDueTimerDoesNotFire) {
  // Both timers are due in the same pass; the first one's handler cancels the second.
  enum How { kDisable, kDestroy, kZeroInterval };
  for (How how : {kDisable, kDestroy, kZeroInterval}) {
    SCOPED_TRACE(how);
    EventLoop loop;
    int secondFired = 0;
    bool firstFired = false;
    std::unique_ptr<EventLoop::Timer> second;
    EventLoop::Timer first(loop, 5ms, [&] {
      firstFired = true;
      if (how == kDisable) second->SetEnabled(false);
      if (how == kDestroy) second.reset();
      if (how == kZeroInterval) second->SetInterval(0ms);
    });
    // Made after the first with a longer interval, so it is due after it however slowly
    // this thread runs.
    second = std::make_unique<EventLoop::Timer>(loop, 6ms, [&] { ++secondFired; });
    // Hold the loop until both are due, so that they come up in one pass.
    loop.Post([] { std::this_thread::sleep_for(30ms); });
    // Until the first has fired, however long that takes; then a while more, in which a
    // second that was not cancelled (due already) would fire.
    EXPECT_TRUE(loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 30s,
                                          [&] { return firstFired; }));
    loop.ProcessMessagesUntil(std::chrono::steady_clock::now() + 20ms, [] { return false; });
    EXPECT_TRUE(firstFired);
    EXPECT_EQ(secondFired, 0);
  }
}

TEST(EventLoop, PauseHoldsHandlersUntilResume) {
  EventLoop loop;
  std::atomic<int> ticks{0};
  EventLoop::Timer ticker(loop, 2ms, [&] { ++ticks; });
  LoopThread runner(loop);
  ASSERT_TRUE(Eventually([&] { return ticks > 0; }));
  loop.Pause();
  ASSERT_TRUE(Eventually([&] { return loop.Held(); }));
  int atPause = ticks;
  std::this_thread::sleep_for(60ms);  // many ticks would be due by now
  EXPECT_EQ(ticks, atPause);
  loop.Resume();
  EXPECT_TRUE(Eventually([&] { return ticks > atPause; }));
  EXPECT_FALSE(loop.Held());
}

TEST(EventLoop, StopEndsAPausedLoop) {
  EventLoop loop;
  loop.Pause();
  loop.Post([] {});
  std::thread runner([&] { loop.Run(); });
  ASSERT_TRUE(Eventually([&] { return loop.Held(); }));
  loop.Stop();
  runner.join();  // hangs (and times out) if a paused loop ignored Stop
  EXPECT_TRUE(loop.Stopped());
}

}  // namespace
}  // namespace qw
