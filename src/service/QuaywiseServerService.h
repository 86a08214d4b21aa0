#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"

namespace qw {

class TEngineSequence;
class TQuaywiseMainThread;

inline constexpr const char* kServiceName = "QuaywiseServerService";
inline constexpr const char* kServiceDisplayName = "Torvanelle Quaywise Server";
inline constexpr const char* kServiceDescription = "Torvanelle Quaywise 4 service module";

// The service object in place of the Windows service framework: the process main thread
// runs the main loop; a control thread turns signals into the service events (SIGTERM and
// SIGINT stop, or shut down when the machine is going down; SIGUSR1 pauses, SIGUSR2
// continues; SIGHUP is ignored, logged the first time); the engine thread runs the engines.
class TQuaywiseServerService {
 public:
  struct Options {
    // Bound on the wait for the engine thread's stop sequence.
    std::chrono::milliseconds stopWait{std::chrono::seconds(30)};
    // Runs the tasks bound to server shutdown (installed by the scheduler).
    std::function<void()> shutdownTasks;
    // Passed to the engine thread.
    std::function<void()> beforeEngineStart;
    std::function<void()> afterEngineStop;
  };

  TQuaywiseServerService(TEngineSequence& sequence, Options options);
  ~TQuaywiseServerService();

  // Runs the service until it has stopped; the exit status of the process (0 after a
  // requested stop, 1 after the service stopped itself, kExitStatusRestart after a stop
  // for a restart through ServiceRestart, which is filled while Run runs).
  int Run();

  // Service events; they run on the control thread.
  void ServiceStart();
  void ServiceStop();
  void ServicePause();
  void ServiceContinue();
  void ServiceShutdown();

  // From any thread: the service stops itself (the start failed).
  void StopServiceAndWait();
  // From any thread: the service stops itself; Run then gives status.
  void StopServiceWithStatus(int status);

  // The control signals must be blocked in every thread before any thread starts.
  static void BlockControlSignals();

 private:
  void OnSignal();

  TEngineSequence& sequence_;
  Options options_;
  EventLoop mainLoop_;
  EventLoop controlLoop_;
  UniqueFd signalFd_;
  std::unique_ptr<EventLoop::FdWatch> signalWatch_;
  std::unique_ptr<TQuaywiseMainThread> engineThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> exitStatus_{0};
  std::atomic<bool> hangupLogged_{false};
  bool engineThreadHung_ = false;
};

}  // namespace qw
