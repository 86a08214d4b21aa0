#include "service/QuaywiseMainThread.h"

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "platform/CrashHandler.h"
#include "service/EngineSequence.h"

namespace qw {

std::atomic<bool> EnginesStarted{false};

TQuaywiseMainThread::TQuaywiseMainThread(TEngineSequence& sequence, Hooks hooks)
    : sequence_(sequence),
      hooks_(std::move(hooks)),
      loop_(LogLoopError),
      ended_(endedPromise_.get_future().share()) {
  SetEngineLoop(&loop_);
}

TQuaywiseMainThread::~TQuaywiseMainThread() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
  SetEngineLoop(nullptr);
}

void TQuaywiseMainThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TQuaywiseMainThread::RequestStop() {
  loop_.Stop();
}

bool TQuaywiseMainThread::WaitFor(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  if (ended_.wait_for(timeout) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

bool TQuaywiseMainThread::Ended() const {
  return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void TQuaywiseMainThread::Execute() {
  struct EndSignal {
    std::promise<void>& p;
    ~EndSignal() { p.set_value(); }
  } endSignal{endedPromise_};
  // Whichever way the body ends, what is left is released here, while the loop exists,
  // and before anyone waiting for the thread learns that it has ended.
  struct Release {
    TEngineSequence& sequence;
    ~Release() { sequence.ReleaseWithProcess(); }
  } release{sequence_};
  loop_.AttachToThisThread();
  InstallCrashStackForThisThread();

  try {
    if (hooks_.beforeStart) hooks_.beforeStart();
    if (!sequence_.ServerEngineStart()) {
      LogQuietly("Failed to start engines.");
      if (hooks_.requestSelfStop) hooks_.requestSelfStop();
      return;
    }
  } catch (const std::exception& e) {
    LogQuietly(std::string("Init engine error : ") + e.what());
    // Without the command port nothing would ever be served: the service stops, so that
    // its supervisor starts it again.
    if (!sequence_.ReachedListening()) {
      LogQuietly("Failed to start engines.");
      if (hooks_.requestSelfStop) hooks_.requestSelfStop();
      return;
    }
  }
  EnginesStarted = true;
  loop_.Run();
  sequence_.ServerEngineStop();
  if (hooks_.afterStop) {
    try {
      hooks_.afterStop();
    } catch (const std::exception& e) {
      LogQuietly(std::string("Service Exception :") + e.what());
    }
  }
}

}  // namespace qw
