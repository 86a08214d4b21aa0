#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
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
  epollFd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd_.Valid()) ThrowSystemError("epoll_create1");
  wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.Valid()) ThrowSystemError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // id 0 is the wake fd; watches start at 1
  if (::epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, wakeFd_.Get(), &ev) < 0)
    ThrowSystemError("epoll_ctl(eventfd)");
}

EventLoop::~EventLoop() = default;

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter still leaves the fd readable, so a failed write loses no wake-up.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.Get(), &one, sizeof one);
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
  if (running_.exchange(true)) throw std::logic_error("EventLoop: Run while the loop runs");
  struct RunningGuard {
    std::atomic<bool>& running;
    ~RunningGuard() { running = false; }
  } guard{running_};
  loopThread_ = std::this_thread::get_id();
  while (!stopped_) {
    WaitWhilePaused();
    if (stopped_) break;
    RunOnce(Clock::time_point::max());
  }
}

void EventLoop::ClaimThread() {
  // A loop that no thread runs yet becomes the caller's; any other thread is refused, as
  // two threads dispatching at once would run handlers concurrently.
  std::thread::id owner{};
  const std::thread::id me = std::this_thread::get_id();
  if (loopThread_.compare_exchange_strong(owner, me) || owner == me) return;
  throw std::logic_error("EventLoop: a nested wait from a thread that does not run the loop");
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
  held_ = true;
  pauseCv_.wait(lock, [this] { return !paused_ || stopped_; });
  held_ = false;
}

bool EventLoop::ProcessMessagesUntil(Clock::time_point deadline,
                                     const std::function<bool()>& done) {
  ClaimThread();
  if (depth_ >= kMaxNesting) throw std::runtime_error("EventLoop: nested waits too deep");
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
    if (!timerHeap_.empty() && timerHeap_.front().due < next) next = timerHeap_.front().due;
  }
  if (next == Clock::time_point::max()) return -1;
  auto now = Clock::now();
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void EventLoop::RunOnce(Clock::time_point limit) {
  epoll_event events[kMaxEventsPerWait];
  int n = ::epoll_wait(epollFd_.Get(), events, kMaxEventsPerWait, MillisecondsUntil(limit));
  if (n < 0 && errno != EINTR) ThrowSystemError("epoll_wait");
  for (int i = 0; i < n && !stopped_; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_.Get(), &count, sizeof count);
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
    if (it == watches_.end() || it->second.removing) return;
    handler = it->second.handler;
    ++it->second.inFlight;
  }
  Guarded([&] { (*handler)(events); });
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it != watches_.end() && --it->second.inFlight == 0 && it->second.removing)
    handlerDoneCv_.notify_all();
}

void EventLoop::RunDueTimers() {
  const auto now = Clock::now();
  for (;;) {
    WaitWhilePaused();
    if (stopped_) return;
    std::shared_ptr<Handler> handler;
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (timerHeap_.empty() || timerHeap_.front().due > now) return;
      id = timerHeap_.front().id;
      TimerState& t = *timerHeap_.front().timer;
      // The next period counts from now; the entry moves in place.
      ArmTimerLocked(id, t);
      // Fired while its own handler waits in a nested loop: try again one interval on.
      if (t.running) continue;
      t.running = true;
      handler = t.handler;
    }
    Guarded([&] { (*handler)(); });
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    it->second.running = false;
    if (it->second.removing) handlerDoneCv_.notify_all();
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

size_t EventLoop::TimerEntriesForTest() {
  std::lock_guard lock(mutex_);
  return timerHeap_.size();
}

// --- timer heap -----------------------------------------------------------------------

void EventLoop::HeapSet(size_t i, const HeapEntry& e) {
  timerHeap_[i] = e;
  e.timer->heapIndex = i;
}

void EventLoop::HeapSiftUp(size_t i) {
  HeapEntry e = timerHeap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!e.Before(timerHeap_[parent])) break;
    HeapSet(i, timerHeap_[parent]);
    i = parent;
  }
  HeapSet(i, e);
}

void EventLoop::HeapSiftDown(size_t i) {
  HeapEntry e = timerHeap_[i];
  const size_t n = timerHeap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && timerHeap_[child + 1].Before(timerHeap_[child])) ++child;
    if (!timerHeap_[child].Before(e)) break;
    HeapSet(i, timerHeap_[child]);
    i = child;
  }
  HeapSet(i, e);
}

void EventLoop::HeapPlace(uint64_t id, TimerState& t, Clock::time_point due) {
  HeapEntry e{due, nextSeq_++, id, &t};
  if (t.heapIndex == kNotArmed) {
    timerHeap_.push_back(e);
    HeapSiftUp(timerHeap_.size() - 1);
    return;
  }
  const size_t i = t.heapIndex;
  const bool earlier = e.Before(timerHeap_[i]);
  HeapSet(i, e);
  if (earlier)
    HeapSiftUp(i);
  else
    HeapSiftDown(i);
}

void EventLoop::HeapErase(TimerState& t) {
  if (t.heapIndex == kNotArmed) return;
  const size_t i = t.heapIndex;
  t.heapIndex = kNotArmed;
  const size_t last = timerHeap_.size() - 1;
  if (i != last) HeapSet(i, timerHeap_[last]);
  timerHeap_.pop_back();
  if (i >= timerHeap_.size()) return;
  // The last entry fills the hole: it may belong above or below it.
  if (i > 0 && timerHeap_[i].Before(timerHeap_[(i - 1) / 2]))
    HeapSiftUp(i);
  else
    HeapSiftDown(i);
}

// --- timers -------------------------------------------------------------------------

void EventLoop::ArmTimerLocked(uint64_t id, TimerState& t) {
  if (!t.enabled || t.interval.count() <= 0 || t.removing) {
    HeapErase(t);
    return;
  }
  HeapPlace(id, t, Clock::now() + t.interval);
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
  std::unique_lock lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  TimerState& t = it->second;
  HeapErase(t);
  if (t.running && !InLoopThread()) {
    t.removing = true;
    handlerDoneCv_.wait(lock, [&t] { return !t.running; });
  }
  timers_.erase(it);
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

bool EventLoop::StillWatchedFile(const WatchState& w) const {
  struct stat st {};
  return ::fstat(w.fd, &st) == 0 && st.st_dev == w.device && st.st_ino == w.inode;
}

uint64_t EventLoop::AddWatch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) ThrowSystemError("fstat(watched fd)");
  std::lock_guard lock(mutex_);
  uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = ToEpoll(events);
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, fd, &ev) < 0) ThrowSystemError("epoll_ctl(add)");
  WatchState& w = watches_[id];
  w.fd = fd;
  w.device = st.st_dev;
  w.inode = st.st_ino;
  w.events = events;
  w.handler = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
  return id;
}

void EventLoop::ModifyWatch(uint64_t id, uint32_t events) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end() || it->second.events == events) return;
  // The number may belong to another file by now: changing it would change someone else's.
  if (!StillWatchedFile(it->second))
    throw std::logic_error("EventLoop: a watched fd was closed before its watch");
  epoll_event ev{};
  ev.events = ToEpoll(events);
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_.Get(), EPOLL_CTL_MOD, it->second.fd, &ev) < 0)
    ThrowSystemError("epoll_ctl(mod)");
  it->second.events = events;
}

void EventLoop::RemoveWatch(uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  WatchState& w = it->second;
  // A closed fd took its registration with it; a number reused since names another file,
  // maybe watched by someone else: only our own file is unregistered.
  if (StillWatchedFile(w)) ::epoll_ctl(epollFd_.Get(), EPOLL_CTL_DEL, w.fd, nullptr);
  if (w.inFlight > 0 && !InLoopThread()) {
    w.removing = true;
    handlerDoneCv_.wait(lock, [&w] { return w.inFlight == 0; });
  }
  watches_.erase(it);
}

EventLoop::FdWatch::FdWatch(EventLoop& loop, int fd, uint32_t events,
                            std::function<void(uint32_t)> handler)
    : loop_(loop), id_(loop.AddWatch(fd, events, std::move(handler))), events_(events) {}

EventLoop::FdWatch::~FdWatch() {
  loop_.RemoveWatch(id_);
}

void EventLoop::FdWatch::SetEvents(uint32_t events) {
  loop_.ModifyWatch(id_, events);
  events_ = events;
}

}  // namespace qw
