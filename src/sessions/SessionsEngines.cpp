#include "sessions/SessionsEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "datastore/GestoreCassa.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "service/EngineSequence.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/LocationsManager.h"
#include "sessions/SocketsManager.h"

namespace qw {

void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port) {
  sequence.AttachStart(StartStepId::SocketsManager, [port] {
    auto server = std::make_unique<TSocketsManager>(EngineLoop(), port);
    RegisterConsoleServiceCommands(*server);
    SocketsManager.Set(std::move(server));
    return true;
  });
  sequence.AttachStart(StartStepId::GestoreOperatoriServer, [] {
    GestoreOperatoriServer.Set(std::make_unique<TGestoreOperatoriServer>(&*dmDBCommon));
    return true;
  });
  sequence.AttachStart(StartStepId::LocationsManager, [] {
    LocationsManager.Set(std::make_unique<TLocationsManager>(&*dmDBCommon, FirstLocalIPv4()));
    return true;
  });
  sequence.AttachStart(StartStepId::GestoreCassa, [] {
    GestoreCassa.Set(std::make_unique<TGestoreCassa>());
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
  sequence.AttachStop(StopStepId::GestoreCassa, [] { GestoreCassa.Reset(); });
  sequence.AttachStop(StopStepId::GestoreOperatoriServer, [] { GestoreOperatoriServer.Reset(); });
}

}  // namespace qw
