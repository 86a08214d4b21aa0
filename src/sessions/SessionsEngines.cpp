#include "sessions/SessionsEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "service/EngineSequence.h"
#include "sessions/ConnectionManager.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/LocationsManager.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"

namespace qw {

namespace {

// The workstations manager's notice ends with a line break; the logout puts its own.
std::string TrimNotice(const std::string& notice) {
  std::string n = notice;
  while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
  return n;
}

}  // namespace

void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port) {
  sequence.AttachStart(StartStepId::SocketsManager, [port] {
    auto server = std::make_unique<TSocketsManager>(EngineLoop(), port);
    RegisterConsoleServiceCommands(*server);
    RegisterWorkstationSessionMessages(*server);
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
  sequence.AttachStart(StartStepId::ConnectionManager, [] {
    ConnectionManager.Set(std::make_unique<TConnectionManager>(&EngineLoop()));
    if (SocketsManager.Exists()) InstallSessionHolderCheck(SocketsManager->Gate());
    return true;
  });
  // Released with the process: no stop step.
  sequence.AttachStart(StartStepId::GestorePostazioni, [] {
    TGestorePostazioni::Hooks hooks;
    hooks.logoutUser = [](int32_t idUser, const std::string& notice) {
      std::string text;
      if (TConnectionManager* manager = ConnectionManager.TryGet())
        manager->LogoutUser(idUser, notice.empty() ? notice : TrimNotice(notice), text);
    };
    hooks.setSessionSipExpiry = [](int32_t idWorkstation, TDateTime expiry) {
      TConnectionManager* manager = ConnectionManager.TryGet();
      if (!manager) return;
      int i = manager->IndexOfWorkstation(idWorkstation);
      if (i >= 0) manager->Session(i).SIPRegistrationExpiration = expiry;
    };
    GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(*dmDBCommon, hooks));
    return true;
  });
  sequence.AttachStart(StartStepId::ConnectionManagerSetActive, [] {
    if (ConnectionManager.Exists()) ConnectionManager->SetActive(ServerConfig->RadiusServerEnabled);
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
  sequence.AttachStop(StopStepId::ConnectionManagerShutdown, [] {
    if (ConnectionManager.Exists()) ConnectionManager->Shutdown();
  });
  sequence.AttachStop(StopStepId::ConnectionManager, [] { ConnectionManager.Reset(); });
  sequence.AttachStop(StopStepId::GestoreOperatoriServer, [] { GestoreOperatoriServer.Reset(); });
}

}  // namespace qw
