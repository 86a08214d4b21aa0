#include "sessions/PrintJobEngineStep.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerLock.h"
#include "service/EngineSequence.h"
#include "sessions/PrinterMonitorEngine.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// The requests reach this server on loopback, which the peer gate admits for print jobs,
// whatever address the computer's name resolves to.
constexpr const char* kCommandHost = "127.0.0.1";

// The port the command server picked for itself, once it listens (0 before). It never
// waits on ServerLock, which the engine thread may hold while it stops this engine: it
// tries for a short while.
uint16_t PickedCommandPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::unique_lock lock(ServerLock(), std::try_to_lock);
    if (lock.owns_lock()) {
      TSocketsManager* server = SocketsManager.TryGet();
      return server && server->Active() ? server->Port() : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

void AttachPrintJobEngine(TEngineSequence& sequence, uint16_t port) {
  sequence.AttachStart(StartStepId::PrinterMonitorEngine, [port] {
    TPrinterMonitorEngine::TOptions options;
    const uint16_t listening = ListeningPort(port);
    if (listening != 0)
      options.Port = [listening] { return listening; };
    else
      options.Port = [picked = std::make_shared<std::atomic<uint16_t>>(0)] {
        if (*picked == 0) *picked = PickedCommandPort();
        return picked->load();
      };
    PrinterMonitorEngine.Set(
        std::make_unique<TPrinterMonitorEngine>(true, kCommandHost, std::move(options)));
    return true;
  });
  sequence.AttachStop(StopStepId::PrinterMonitorEngine, [] { PrinterMonitorEngine.Reset(); });
  sequence.AttachRelease([] { PrinterMonitorEngine.Reset(); });
}

}  // namespace qw
