#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/SystemError.h"

namespace qw {

namespace {

constexpr int kMaxEventsPerWait = 64;

uint32_t ToEpoll(uint32_t events) {
  uint32_t e = 0;
  if (events & EventLoop::kReadable) e |= EPOLLIN | EPOLLRDHUP;
  if (events & EventLoop::kWritable) e |= EPOLLOUT;
  return e;
}

uint32_t FromEpoll(uint32_t e) {
  uint32_t events = 0;
  if (e & (EPOLLIN | EPOLLPRI)) events |= EventLoop::kReadable;
  if (e & EPOLLOUT) events |= EventLoop::kWritable;
  if (e & (EPOLLHUP | EPOLLRDHUP)) events |= EventLoop::kHangup | EventLoop::kReadable;
  if (e & EPOLLERR) events |= EventLoop::kError | EventLoop::kReadable;
  return events;
}

}  // namespace

EventLoop::EventLoop(ErrorReporter onError) : onError_(std::move(onError)) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) ThrowSystemError("epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    int err = errno;
    ::close(epollFd_);
    ThrowSystemError("eventfd", err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // id 0 is the wake fd; watches start at 1
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) < 0) {
    int err = errno;
    ::close(wakeFd_);
    ::close(epollFd_);
    ThrowSystemError("epoll_ctl(eventfd)", err);
  }
}

EventLoop::~EventLoop() {
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter still leaves the fd readable, so a failed write loses no wake-up.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Post(Handler fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  Wake();
}

bool EventLoop::InLoopThread() const {
  return loopThread_.load() == std::this_thread::get_id();
}

void EventLoop::Run() {
  loopThread_ = std::this_thread::get_id();
  while (!stopped_) {
    WaitWhilePaused();
    if (stopped_) break;
    RunOnce(Clock::time_point::max());
  }
}

void EventLoop::Stop() {
  stopped_ = true;
  { std::lock_guard lock(mutex_); }
  pauseCv_.notify_all();
  Wake();
}

void EventLoop::Pause() {
  paused_ = true;
  Wake();
}

void EventLoop::Resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  pauseCv_.notify_all();
}

void EventLoop::WaitWhilePaused() {
  // Only the outermost level pauses: a nested wait runs inside a handler.
  if (depth_ > 0 || !paused_) return;
  std::unique_lock lock(mutex_);
  pauseCv_.wait(lock, [this] { return !paused_ || stopped_; });
}

bool EventLoop::ProcessMessagesUntil(Clock::time_point deadline,
                                     const std::function<bool()>& done) {
  if (depth_ >= kMaxNesting) throw std::runtime_error("EventLoop: nested waits too deep");
  loopThread_ = std::this_thread::get_id();
  ++depth_;
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{depth_};
  while (!done()) {
    if (stopped_ || Clock::now() >= deadline) return done();
    RunOnce(deadline);
  }
  return true;
}

int EventLoop::MillisecondsUntil(Clock::time_point limit) {
  Clock::time_point next = limit;
  {
    std::lock_guard lock(mutex_);
    if (!posted_.empty()) return 0;
    // Skip stale heap entries so that a cancelled timer does not cause early wake-ups.
    while (!timerHeap_.empty()) {
      const TimerDue& top = timerHeap_.top();
      auto it = timers_.find(top.id);
      if (it != timers_.end() && it->second.enabled && it->second.generation == top.generation)
        break;
      timerHeap_.pop();
    }
    if (!timerHeap_.empty() && timerHeap_.top().due < next) next = timerHeap_.top().due;
  }
  if (next == Clock::time_point::max()) return -1;
  auto now = Clock::now();
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void EventLoop::RunOnce(Clock::time_point limit) {
  epoll_event events[kMaxEventsPerWait];
  int n = ::epoll_wait(epollFd_, events, kMaxEventsPerWait, MillisecondsUntil(limit));
  if (n < 0 && errno != EINTR) ThrowSystemError("epoll_wait");
  for (int i = 0; i < n && !stopped_; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
      continue;
    }
    WaitWhilePaused();
    DispatchWatch(id, FromEpoll(events[i].events));
  }
  if (!stopped_) RunDueTimers();
  if (!stopped_) RunPosted();
}

void EventLoop::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      if (onError_)
        onError_(e.what());
      else
        std::fprintf(stderr, "event handler error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "event handler error: %s\n", e.what());
    }
  } catch (...) {
    try {
      if (onError_) onError_("unknown exception");
    } catch (...) {
    }
  }
}

void EventLoop::DispatchWatch(uint64_t id, uint32_t events) {
  std::shared_ptr<std::function<void(uint32_t)>> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    // A handler earlier in this batch may have removed the watch.
    if (it == watches_.end()) return;
    handler = it->second.handler;
  }
  Guarded([&] { (*handler)(events); });
}

void EventLoop::RunDueTimers() {
  auto now = Clock::now();
  for (;;) {
    std::shared_ptr<Handler> handler;
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (timerHeap_.empty() || timerHeap_.top().due > now) return;
      TimerDue top = timerHeap_.top();
      timerHeap_.pop();
      auto it = timers_.find(top.id);
      if (it == timers_.end() || !it->second.enabled || it->second.generation != top.generation)
        continue;
      TimerState& t = it->second;
      if (t.running) {
        // Fired while its own handler waits in a nested loop: try again one interval on.
        ArmTimerLocked(top.id, t);
        continue;
      }
      ArmTimerLocked(top.id, t);
      t.running = true;
      handler = t.handler;
      id = top.id;
    }
    WaitWhilePaused();
    if (stopped_) return;
    Guarded([&] { (*handler)(); });
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it != timers_.end()) it->second.running = false;
  }
}

void EventLoop::RunPosted() {
  std::deque<Handler> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(posted_);
  }
  while (!batch.empty()) {
    if (stopped_) {
      // Keep what did not run, in order, ahead of anything posted meanwhile.
      std::lock_guard lock(mutex_);
      while (!batch.empty()) {
        posted_.push_front(std::move(batch.back()));
        batch.pop_back();
      }
      return;
    }
    Handler fn = std::move(batch.front());
    batch.pop_front();
    WaitWhilePaused();
    Guarded(fn);
  }
}

// --- timers -------------------------------------------------------------------------

void EventLoop::ArmTimerLocked(uint64_t id, TimerState& t) {
  ++t.generation;
  if (!t.enabled || t.interval.count() <= 0) return;
  timerHeap_.push(TimerDue{Clock::now() + t.interval, nextSeq_++, id, t.generation});
}

uint64_t EventLoop::AddTimer(std::chrono::milliseconds interval, Handler fn, bool enabled) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    TimerState& t = timers_[id];
    t.interval = interval;
    t.enabled = enabled;
    t.handler = std::make_shared<Handler>(std::move(fn));
    ArmTimerLocked(id, t);
  }
  Wake();
  return id;
}

void EventLoop::SetTimer(uint64_t id, std::chrono::milliseconds interval, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.interval = interval;
    it->second.enabled = enabled;
    ArmTimerLocked(id, it->second);
  }
  Wake();
}

void EventLoop::SetTimerHandler(uint64_t id, Handler fn) {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second.handler = std::make_shared<Handler>(std::move(fn));
}

void EventLoop::RemoveTimer(uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

EventLoop::Timer::Timer(EventLoop& loop, std::chrono::milliseconds interval, Handler onTimer,
                        bool enabled)
    : loop_(loop),
      id_(loop.AddTimer(interval, std::move(onTimer), enabled)),
      interval_(interval),
      enabled_(enabled) {}

EventLoop::Timer::~Timer() {
  loop_.RemoveTimer(id_);
}

void EventLoop::Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  loop_.SetTimer(id_, interval_, enabled_);
}

void EventLoop::Timer::SetInterval(std::chrono::milliseconds interval) {
  interval_ = interval;
  loop_.SetTimer(id_, interval_, enabled_);
}

void EventLoop::Timer::SetOnTimer(Handler onTimer) {
  loop_.SetTimerHandler(id_, std::move(onTimer));
}

// --- fd watches ---------------------------------------------------------------------

uint64_t EventLoop::AddWatch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = ToEpoll(events);
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0) ThrowSystemError("epoll_ctl(add)");
  watches_[id] =
      WatchState{fd, events, std::make_shared<std::function<void(uint32_t)>>(std::move(fn))};
  return id;
}

void EventLoop::ModifyWatch(uint64_t id, uint32_t events) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end() || it->second.events == events) return;
  epoll_event ev{};
  ev.events = ToEpoll(events);
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, it->second.fd, &ev) < 0)
    ThrowSystemError("epoll_ctl(mod)");
  it->second.events = events;
}

void EventLoop::RemoveWatch(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // The fd may already be closed by its owner; then the kernel has dropped it already.
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

EventLoop::FdWatch::FdWatch(EventLoop& loop, int fd, uint32_t events,
                            std::function<void(uint32_t)> handler)
    : loop_(loop), id_(loop.AddWatch(fd, events, std::move(handler))), events_(events) {}

EventLoop::FdWatch::~FdWatch() {
  loop_.RemoveWatch(id_);
}

void EventLoop::FdWatch::SetEvents(uint32_t events) {
  events_ = events;
  loop_.ModifyWatch(id_, events);
}

}  // namespace qw
