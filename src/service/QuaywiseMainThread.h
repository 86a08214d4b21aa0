#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/EventLoop.h"

namespace qw {

class TEngineSequence;

// True once the engine thread has entered its message loop.
extern std::atomic<bool> EnginesStarted;

// The engine thread: runs the start sequence, then its loop (the timers and sockets of
// every engine), then the stop sequence; in every case it ends by releasing what the
// sequence holds to be released with the process (also after a failed start). Its loop is
// installed as the program's engine loop for the life of the object.
class TQuaywiseMainThread {
 public:
  struct Hooks {
    // Before the start sequence, inside its guard: adapters, public address, DNS servers.
    std::function<void()> beforeStart;
    // The start failed: ask the service to stop itself.
    std::function<void()> requestSelfStop;
    // After the stop sequence: free what is released with the process.
    std::function<void()> afterStop;
  };

  TQuaywiseMainThread(TEngineSequence& sequence, Hooks hooks);
  ~TQuaywiseMainThread();  // requests a stop and joins

  void Start();
  // Sets the stop flag and wakes the loop; the thread then runs the stop sequence.
  void RequestStop();
  // Waits for the thread body to end; false when it has not ended within timeout.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool Ended() const;

  EventLoop& Loop() { return loop_; }

 private:
  void Execute();

  TEngineSequence& sequence_;
  Hooks hooks_;
  EventLoop loop_;
  std::promise<void> endedPromise_;
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace qw
