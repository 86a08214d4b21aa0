#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace qw {

// A reactor over epoll, an eventfd and a timer heap: the stand-in for one thread's
// message queue.
//
// Threads:
// - One thread runs the loop, the loop thread: the thread that calls Run, or that called
//   AttachToThisThread, or else the first thread that waits in ProcessMessagesUntil.
//   Every handler runs there.
// - Post, Stop, Pause, Resume, Paused and Held may be called from any thread.
// - ProcessMessagesUntil only on the loop thread: from another thread it throws
//   std::logic_error. Run while the loop already runs throws std::logic_error too.
// - Timers and fd watches may be created, changed and destroyed from any thread. Destroyed
//   on the loop thread (inside any handler, its own included), they return at once and
//   their handler is not called again. Destroyed on another thread while their handler
//   runs, the destructor waits until that handler has returned, so that nothing it uses
//   is freed under it: such a thread must not hold a lock that the handler takes.
//
// Every handler runs behind a catch-all: an exception is reported through the error
// reporter given at construction and the loop goes on.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void()>;
  using ErrorReporter = std::function<void(const std::string&)>;

  enum Events : uint32_t { kReadable = 1, kWritable = 2, kHangup = 4, kError = 8 };

  // Nested waits deeper than this throw instead of growing the stack without end.
  static constexpr int kMaxNesting = 8;

  explicit EventLoop(ErrorReporter onError = {});
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues fn to run on the loop thread, after the handlers already queued.
  void Post(Handler fn);

  // Runs handlers until Stop, on the calling thread, which becomes the loop thread.
  // Returns at once when Stop was already called.
  void Run();
  // Ends Run (and any nested wait) after the handler that is running now.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // Dispatches handlers on the calling (loop) thread until done() is true, the deadline
  // passes or the loop is stopped. Returns done()'s last value. May be nested inside a
  // handler up to kMaxNesting deep.
  bool ProcessMessagesUntil(Clock::time_point deadline, const std::function<bool()>& done);

  // Pause holds the loop between two handlers (never inside one) until Resume or Stop.
  // Paused tells that a pause was asked for; Held that the loop thread is now waiting in
  // it, so that no handler runs until Resume.
  void Pause();
  void Resume();
  bool Paused() const { return paused_.load(); }
  bool Held() const { return held_.load(); }

  bool InLoopThread() const;
  // Makes the calling thread the loop thread before Run (work done before the loop).
  void AttachToThisThread() { loopThread_ = std::this_thread::get_id(); }

  // How many timers are armed (one heap entry each), for tests of re-arming.
  size_t TimerEntriesForTest();

  class Timer;
  class FdWatch;

 private:
  static constexpr size_t kNotArmed = static_cast<size_t>(-1);

  struct TimerState {
    std::chrono::milliseconds interval{0};
    bool enabled = false;
    bool running = false;   // its handler is in flight
    bool removing = false;  // its owner waits on another thread for the handler to end
    size_t heapIndex = kNotArmed;
    std::shared_ptr<Handler> handler;
  };
  struct HeapEntry {
    Clock::time_point due;
    uint64_t seq;  // equal due times fire in the order they were armed
    uint64_t id;
    TimerState* timer;  // stable: timers_ is a std::map
    bool Before(const HeapEntry& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  struct WatchState {
    int fd;
    dev_t device;  // which open file fd was when watched: the number may be reused
    ino_t inode;
    uint32_t events;
    int inFlight = 0;  // handlers running (a nested wait may re-enter)
    bool removing = false;
    std::shared_ptr<std::function<void(uint32_t)>> handler;
  };

  void RunOnce(Clock::time_point limit);
  void RunPosted();
  void RunDueTimers();
  void DispatchWatch(uint64_t id, uint32_t events);
  void Guarded(const std::function<void()>& fn);
  void WaitWhilePaused();
  int MillisecondsUntil(Clock::time_point limit);
  void Wake();
  void ClaimThread();

  uint64_t AddTimer(std::chrono::milliseconds interval, Handler fn, bool enabled);
  void ArmTimerLocked(uint64_t id, TimerState& t);
  void SetTimer(uint64_t id, std::chrono::milliseconds interval, bool enabled);
  void SetTimerHandler(uint64_t id, Handler fn);
  void RemoveTimer(uint64_t id);
  uint64_t AddWatch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  void ModifyWatch(uint64_t id, uint32_t events);
  void RemoveWatch(uint64_t id);
  bool StillWatchedFile(const WatchState& w) const;

  // The timer heap: a binary min-heap with each timer's position kept in its state, so
  // that re-arming moves its one entry instead of adding another. mutex_ held.
  void HeapPlace(uint64_t id, TimerState& t, Clock::time_point due);
  void HeapErase(TimerState& t);
  void HeapSiftUp(size_t i);
  void HeapSiftDown(size_t i);
  void HeapSet(size_t i, const HeapEntry& e);

  ErrorReporter onError_;
  UniqueFd epollFd_;
  UniqueFd wakeFd_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> loopThread_{};
  int depth_ = 0;  // loop thread only

  std::mutex mutex_;  // guards everything below
  std::condition_variable pauseCv_;
  std::condition_variable handlerDoneCv_;  // a handler that a remover waits for ended
  std::deque<Handler> posted_;
  std::map<uint64_t, TimerState> timers_;
  std::vector<HeapEntry> timerHeap_;
  std::map<uint64_t, WatchState> watches_;
  uint64_t nextId_ = 1;
  uint64_t nextSeq_ = 1;
};

// A timer in the manner of a window timer: while enabled it fires every Interval
// milliseconds, counted from when it was enabled or last fired. An interval of 0 never
// fires. Changing the interval or enabling it restarts the count; re-arming costs no
// memory. A timer never fires again while its own handler runs (a nested wait inside the
// handler skips it). One Timer object is changed by one thread at a time (its owner's).
class EventLoop::Timer {
 public:
  Timer(EventLoop& loop, std::chrono::milliseconds interval, Handler onTimer, bool enabled = true);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval() const { return interval_; }
  void SetOnTimer(Handler onTimer);

 private:
  EventLoop& loop_;
  uint64_t id_;
  std::chrono::milliseconds interval_;
  bool enabled_;
};

// Watches one fd (not owned) for readiness; the handler gets the ready Events bits.
// Level-triggered: the handler is called again while the condition holds.
//
// The watch must end before its fd is closed: declare it after the socket it watches, or
// reset it first. A watch whose fd was closed (and maybe reused for another file) finds
// that out by itself, and then leaves the kernel's registrations alone, so it can never
// unregister or change a newer watch of the same number; SetEvents on it throws.
class EventLoop::FdWatch {
 public:
  FdWatch(EventLoop& loop, int fd, uint32_t events, std::function<void(uint32_t)> handler);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  void SetEvents(uint32_t events);
  uint32_t WantedEvents() const { return events_; }

 private:
  EventLoop& loop_;
  uint64_t id_;
  uint32_t events_;
};

}  // namespace qw
