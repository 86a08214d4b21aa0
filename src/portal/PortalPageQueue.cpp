#include "portal/PortalPageQueue.h"

#include <condition_variable>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "platform/EventLoop.h"
#include "portal/PortalAdmission.h"
#include "portal/RegistrationPages.h"
#include "portal/WebEngine.h"

namespace qw {

namespace {

// Pages one main-loop handler builds before it lets the loop's other work run.
constexpr int kPagesPerDrain = 16;

}  // namespace

// Shared by the queue and its posted handlers, so that a handler that runs after the
// queue has gone finds out and does nothing.
struct TPortalPageQueue::TLifeline {
  std::mutex lock;
  std::condition_variable idle;
  bool alive = true;
  int running = 0;
};

struct TPortalPageQueue::TJob {
  TPortalRequest request;
  std::mutex lock;
  std::condition_variable_any done;  // also woken when the connection goes
  bool started = false;
  bool cancelled = false;
  bool finished = false;
  std::string page;
};

TPortalPageQueue::TPortalPageQueue(TWebEngine& engine, std::chrono::milliseconds pageTimeout,
                                   EventLoop* loop)
    : engine_(engine),
      pageTimeout_(pageTimeout),
      loop_(loop),
      lifeline_(std::make_shared<TLifeline>()) {}

TPortalPageQueue::~TPortalPageQueue() {
  std::unique_lock lock(lifeline_->lock);
  lifeline_->alive = false;
  lifeline_->idle.wait(lock, [&] { return lifeline_->running == 0; });
}

bool TPortalPageQueue::OneRequestPerConnection(const std::string& clientAddress) const {
  return TPortalAdmission::OneRequestPerConnection(clientAddress);
}

std::optional<std::string> TPortalPageQueue::BuildPortalPage(TPortalRequest request) {
  const std::string path = request.Path();
  // The provider confirms a notification before its page is queued: the wait for it is
  // neither the main thread's nor counted in the page's time.
  if (TWebEngine::IsPaymentNotification(request.PortalUri) && !payments_.Validate(request))
    return std::nullopt;
  // So is the SMS of a registration: only the checks and the account take ServerLock.
  if (TWebEngine::IsSmsRegistration(request.PortalUri))
    TRegistrationPages::SendSmsBeforePage(engine_, request);
  const std::string client = request.ClientAddress;
  const std::stop_token gone = request.ConnectionGone;
  auto job = std::make_shared<TJob>();
  job->request = std::move(request);
  EventLoop* loop = loop_;
  try {
    if (!loop) loop = &MainLoop();
  } catch (const EInstanceMissing&) {
    return std::nullopt;  // no main loop (the process is ending): busy
  }
  bool post = false;
  {
    std::lock_guard lock(queueLock_);
    queue_.Push(client, job);
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) PostDrain(*loop);
  std::unique_lock lock(job->lock);
  if (job->done.wait_for(lock, gone, pageTimeout_, [&] { return job->finished; }))
    return std::move(job->page);
  // Not built in time, or its connection went: a page that has not started never will.
  if (!job->started) job->cancelled = true;
  lock.unlock();
  {
    // Should the posted drain never run, the next page posts another.
    std::lock_guard queue(queueLock_);
    queue_.Remove(client, job);
    drainPosted_ = false;
  }
  // A stop drops every page queued at once: that is not worth a line each.
  if (!gone.stop_requested()) LogQuietly("Portal page not built in time : " + path, kLogNotice);
  return std::nullopt;
}

size_t TPortalPageQueue::Waiting() {
  std::lock_guard lock(queueLock_);
  return queue_.Size();
}

// Pages queued while a handler runs need no wake-up of their own.
void TPortalPageQueue::PostDrain(EventLoop& loop) {
  loop.Post([this, &loop, lifeline = lifeline_] {
    {
      std::lock_guard life(lifeline->lock);
      if (!lifeline->alive) return;
      ++lifeline->running;
    }
    bool more = DrainPages();
    if (more) PostDrain(loop);
    std::lock_guard life(lifeline->lock);
    if (--lifeline->running == 0) lifeline->idle.notify_all();
  });
}

// Main thread: true when pages are left for another round.
bool TPortalPageQueue::DrainPages() {
  for (int built = 0;; ++built) {
    std::shared_ptr<TJob> job;
    {
      std::lock_guard lock(queueLock_);
      if (queue_.Empty()) {
        drainPosted_ = false;
        return false;
      }
      if (built == kPagesPerDrain) return true;
      job = *queue_.Pop();
    }
    {
      std::lock_guard lock(job->lock);
      // Its waiter may not have woken yet to take a gone connection's page out.
      if (job->cancelled || job->request.ConnectionGone.stop_requested()) continue;
      job->started = true;
    }
    std::string page;
    try {
      page = engine_.DispatchPortalPage(job->request);
    } catch (...) {
      // DispatchPortalPage logs what it can; nothing may leave a loop handler half done.
    }
    {
      std::lock_guard lock(job->lock);
      job->page = std::move(page);
      job->request = TPortalRequest();  // its body is not held until the waiter wakes
      job->finished = true;
    }
    job->done.notify_all();
  }
}

}  // namespace qw
