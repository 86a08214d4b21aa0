#include "sessions/SessionsEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ListeningPort.h"
#include "datastore/dmDBCommon.h"
#include "service/EngineSequence.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/SocketsManager.h"

namespace qw {

void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port) {
  sequence.AttachStart(StartStepId::SocketsManager, [port] {
    auto server = std::make_unique<TSocketsManager>(EngineLoop(), ListeningPort(port));
    RegisterConsoleServiceCommands(*server);
    SocketsManager.Set(std::move(server));
    return true;
  });
  sequence.AttachStart(StartStepId::GestoreOperatoriServer, [] {
    GestoreOperatoriServer.Set(std::make_unique<TGestoreOperatoriServer>(&*dmDBCommon));
    return true;
  });
  sequence.AttachStart(StartStepId::SocketsManagerOpen, [] {
    // Without a server the next step finds nothing listening and ends the start.
    if (SocketsManager.Exists()) SocketsManager->Open();
    return true;
  });
  sequence.AttachStart(StartStepId::Listening,
                       [] { return SocketsManager.Exists() && SocketsManager->Active(); });
  sequence.AttachStop(StopStepId::SocketsManager, [] { SocketsManager.Reset(); });
  sequence.AttachStop(StopStepId::GestoreOperatoriServer, [] { GestoreOperatoriServer.Reset(); });
}

}  // namespace qw
