#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace qw {

// The steps of the engine start sequence, in the order they run. Each subsystem attaches
// the actions of its own steps at program start; a step with no action is not run, except
// that a missing Database or Listening action counts as that step's failure.
enum class StartStepId {
  DataFolders,  // guarded; a failure logs "Error creating data folders" and ends
  Database,     // not guarded; false ends the start
  SocketsManager,
  GestoreOperatoriServer,
  PrinterMonitorEngine,
  LocationsManager,
  ConnectionManager,
  GestoreServerMultipli,
  GestorePostazioni,
  BridgeEngine,
  WebEngine,
  BridgeEngineStart,
  ConnectionManagerSetActive,
  GestoreCassa,
  Cache,
  SipEngine,
  SocketsManagerOpen,  // not guarded
  Listening,           // not guarded; false (or missing) ends the start
  StartupCleanup,      // not guarded; the data store cleans up within Database instead
  CreditReset,         // not guarded
  Scheduler,
  Count
};

// The stop steps; those from SipEngine on share one guard named "Misc", in which a
// failure skips the rest of the group.
enum class StopStepId {
  BridgeEngineTimer,
  Scheduler,
  SocketsManager,
  ConnectionManagerShutdown,
  WebEngine,
  BridgeEngine,
  SipEngine,
  ConnectionManager,
  GestoreServerMultipli,
  PrinterMonitorEngine,
  Cache,
  GestoreCassa,
  GestoreOperatoriServer,
  Count
};

class TEngineSequence {
 public:
  using StartAction = std::function<bool()>;  // false: the step failed
  using StopAction = std::function<void()>;

  void AttachStart(StartStepId step, StartAction action);
  void AttachStop(StopStepId step, StopAction action);
  bool HasStart(StartStepId step) const;
  // What is released with the process: the instances the stop sequence leaves, and after a
  // failed start (which runs no stop sequence) every instance made so far. Released in the
  // reverse order of attaching, on the engine thread while its loop still exists, so that
  // nothing is left for the destructors of static objects at exit.
  void AttachRelease(StopAction action);

  // Runs the start steps; true when the command server listens at the end. Exceptions of
  // the unguarded steps leave this function.
  bool ServerEngineStart();
  // The command server was found listening during the start: an exception after that
  // leaves a server that serves; one before it, a process that would serve nothing.
  bool ReachedListening() const { return reachedListening_; }
  // Runs the stop steps; never raises.
  void ServerEngineStop();
  // Runs the releases; never raises. Each release finds its instance gone when the stop
  // sequence or an earlier release freed it, and then does nothing.
  void ReleaseWithProcess();

 private:
  std::array<StartAction, static_cast<size_t>(StartStepId::Count)> start_;
  std::array<StopAction, static_cast<size_t>(StopStepId::Count)> stop_;
  std::vector<StopAction> release_;
  bool reachedListening_ = false;
};

// The program's one sequence.
TEngineSequence& EngineSequence();

}  // namespace qw
