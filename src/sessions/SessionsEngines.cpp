#include "sessions/SessionsEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ListeningPort.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "service/EngineSequence.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/LocationsManager.h"
#include "sessions/GestorePostazioni.h"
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
  sequence.AttachStart(StartStepId::LocationsManager, [] {
    std::string local = FirstAdapterIPv4();
    LocationsManager.Set(std::make_unique<TLocationsManager>(
        &*dmDBCommon, local.empty() ? std::string("127.0.0.1") : local));
    return true;
  });
  // Released with the process: no stop step.
  sequence.AttachStart(StartStepId::GestorePostazioni, [] {
    GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(*dmDBCommon));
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
  // In the stop sequence's order: the command server first.
  sequence.AttachRelease([] { GestoreOperatoriServer.Reset(); });
  sequence.AttachRelease([] { SocketsManager.Reset(); });
}

}  // namespace qw
