#include "service/QuaywiseServerService.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "platform/CrashHandler.h"
#include "platform/ServiceUnit.h"
#include "platform/SystemError.h"
#include "service/EngineSequence.h"
#include "service/QuaywiseMainThread.h"
#include "service/ServiceRestart.h"

namespace qw {

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void TQuaywiseServerService::BlockControlSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

TQuaywiseServerService::TQuaywiseServerService(TEngineSequence& sequence, Options options)
    : sequence_(sequence),
      options_(std::move(options)),
      mainLoop_(LogLoopError),
      controlLoop_(LogLoopError) {
  sigset_t set = ControlSignals();
  signalFd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd_.Valid()) ThrowSystemError("signalfd");
  signalWatch_ = std::make_unique<EventLoop::FdWatch>(
      controlLoop_, signalFd_.Get(), EventLoop::kReadable, [this](uint32_t) { OnSignal(); });
}

TQuaywiseServerService::~TQuaywiseServerService() {
  signalWatch_.reset();
  SetMainLoop(nullptr);
}

constinit THookSlot<TServiceRestart> ServiceRestart;

namespace {

class TStopForRestart : public TServiceRestart {
 public:
  explicit TStopForRestart(TQuaywiseServerService& service) : service_(service) {}
  void StopForRestart() override { service_.StopServiceWithStatus(kExitStatusRestart); }

 private:
  TQuaywiseServerService& service_;
};

}  // namespace

int TQuaywiseServerService::Run() {
  SetMainLoop(&mainLoop_);
  TScopedHook<TServiceRestart> restart(ServiceRestart, std::make_shared<TStopForRestart>(*this));
  std::thread control([this] {
    InstallCrashStackForThisThread();
    controlLoop_.Post([this] { ServiceStart(); });
    controlLoop_.Run();
  });
  mainLoop_.Run();
  control.join();
  if (engineThreadHung_) {
    // The engine thread is still inside a handler or the stop sequence: end the process
    // without running destructors under its feet.
    LogQuietly("The engine thread did not stop in time; the process ends.", kLogNotice);
    std::_Exit(exitStatus_.load() ? exitStatus_.load() : 1);
  }
  engineThread_.reset();
  return exitStatus_.load();
}

void TQuaywiseServerService::ServiceStart() {
  TQuaywiseMainThread::Hooks hooks;
  hooks.beforeStart = options_.beforeEngineStart;
  hooks.afterStop = options_.afterEngineStop;
  hooks.requestSelfStop = [this] { StopServiceAndWait(); };
  engineThread_ = std::make_unique<TQuaywiseMainThread>(sequence_, std::move(hooks));
  engineThread_->Start();
}

void TQuaywiseServerService::ServiceStop() {
  // A second stop request while stopping changes nothing.
  if (stopping_.exchange(true)) return;
  if (engineThread_) {
    engineThread_->Loop().Resume();  // a paused engine must still run its stop sequence
    engineThread_->RequestStop();
    engineThreadHung_ = !engineThread_->WaitFor(options_.stopWait);
  }
  mainLoop_.Stop();
  controlLoop_.Stop();
}

void TQuaywiseServerService::ServicePause() {
  if (engineThread_ && !stopping_) engineThread_->Loop().Pause();
}

void TQuaywiseServerService::ServiceContinue() {
  if (engineThread_) engineThread_->Loop().Resume();
}

void TQuaywiseServerService::ServiceShutdown() {
  if (stopping_) return;
  if (EnginesStarted && options_.shutdownTasks) {
    try {
      options_.shutdownTasks();
    } catch (const std::exception& e) {
      LogQuietly(e.what(), kLogError);
    }
  }
  ServiceStop();
}

void TQuaywiseServerService::StopServiceAndWait() {
  StopServiceWithStatus(1);
}

void TQuaywiseServerService::StopServiceWithStatus(int status) {
  exitStatus_ = status;
  controlLoop_.Post([this] { ServiceStop(); });
}

void TQuaywiseServerService::OnSignal() {
  signalfd_siginfo info{};
  while (::read(signalFd_.Get(), &info, sizeof info) == sizeof info) {
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        if (SystemIsShuttingDown())
          ServiceShutdown();
        else
          ServiceStop();
        break;
      case SIGUSR1:
        ServicePause();
        break;
      case SIGUSR2:
        ServiceContinue();
        break;
      case SIGHUP:
        // A daemon has no terminal to lose and reads its settings at start only.
        if (!hangupLogged_.exchange(true))
          LogQuietly("SIGHUP ignored: the server does not reload its settings; restart it instead",
                     kLogNotice);
        break;
    }
  }
}

}  // namespace qw
