#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "portal/ClientTurns.h"
#include "portal/PaymentNotification.h"
#include "portal/PortalPages.h"

namespace qw {

class EventLoop;
class TWebEngine;

// The portal's pages on their way to the main thread, as the web server sees them. A
// connection thread queues its request and waits; one handler posted to the main loop
// builds the pages queued meanwhile with the page engine, a bounded number per turn, so
// that the loop's other work keeps its turn. The clients' addresses take turns: one
// client's many pages in flight do not hold up another's one. A page not built within the time
// allowed is answered as busy, and one not started by then never runs: a customer who got the 503
// is not logged in or out behind his back. The page of a connection that goes (the web
// server stops, or closes it to make room) is dropped as well, its thread woken at once, so
// that a stop never waits for a deep queue.
class TPortalPageQueue : public TPortalPages {
 public:
  // engine builds the pages and outlives the queue; loop is the main loop pages run in
  // (null: the program's MainLoop()).
  TPortalPageQueue(TWebEngine& engine, std::chrono::milliseconds pageTimeout,
                   EventLoop* loop = nullptr);
  ~TPortalPageQueue() override;  // waits for a page in flight, drops the queued ones
  TPortalPageQueue(const TPortalPageQueue&) = delete;
  TPortalPageQueue& operator=(const TPortalPageQueue&) = delete;

  // TPortalPages
  bool OneRequestPerConnection(const std::string& clientAddress) const override;
  // Connection thread: queues the page and waits at most pageTimeout for it, or until the
  // request's connection goes.
  std::optional<std::string> BuildPortalPage(TPortalRequest request) override;
  // Pages queued and not yet taken by the main thread. Any thread.
  size_t Waiting();

 private:
  struct TLifeline;
  struct TJob;

  void PostDrain(EventLoop& loop);
  bool DrainPages();

  TWebEngine& engine_;
  const std::chrono::milliseconds pageTimeout_;
  EventLoop* loop_;
  std::shared_ptr<TLifeline> lifeline_;
  // Pages waiting for the main thread, in turn per client address, and whether a handler
  // that builds them is posted.
  std::mutex queueLock_;
  TClientTurns<std::shared_ptr<TJob>> queue_;
  bool drainPosted_ = false;
  TPaymentValidator payments_;  // asks the provider before a notification is queued
};

}  // namespace qw
