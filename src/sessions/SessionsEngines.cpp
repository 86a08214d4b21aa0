#include "sessions/SessionsEngines.h"

#include <algorithm>
#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/Operatore.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/DbValue.h"
#include "datastore/GestoreCassa.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "service/EngineSequence.h"
#include "sessions/Cache.h"
#include "sessions/ConnectionManager.h"
#include "sessions/ConsoleAccountCommands.h"
#include "sessions/ConsoleFileCommands.h"
#include "sessions/ConsoleNetworkCommands.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/ConsoleSessionCommands.h"
#include "sessions/ConsoleWorkstationCommands.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/GestoreServerMultipli.h"
#include "sessions/LocationsManager.h"
#include "sessions/PrintJobEngineStep.h"
#include "sessions/PrintJobMessages.h"
#include "sessions/RadiusDecisions.h"
#include "sessions/RegistrationMessages.h"
#include "sessions/ScheduledTaskCommand.h"
#include "sessions/SocketsManager.h"
#include "sessions/UDPLogReceiver.h"
#include "sessions/WorkstationFileMessages.h"
#include "sessions/WorkstationServiceMessages.h"
#include "sessions/WorkstationSessionMessages.h"

namespace qw {

namespace {

// The text id of the password the seed gives the first operator.
constexpr int32_t kTextSeededPassword = 131;

TSocketsManager::TStatusSettings StatusSettingsFromConfig() {
  TServerConfig& config = *ServerConfig;
  return {config.DB.LastCompleteBakup, config.DB.LastPartialBakup, config.AvailableSMS};
}

int32_t ConnectedSiblings() {
  const TGestoreServerMultipli* federation = GestoreServerMultipli.TryGet();
  return federation ? federation->CountConnected() : 0;
}

// The status block's "HotspotLAN2Started": the gateway's running flag.
bool GatewayRunning() {
  const std::shared_ptr<TGatewayLink> gateway = GatewayLink.Get();
  return gateway && gateway->Active();
}

std::optional<TSocketsManager::TAlertRow> AlertFromDatabase(int32_t idUserAlert) {
  auto q = dmDBCommon->NewQuery("Select * From UserAlerts Where IDUserAlert=?", {idUserAlert});
  q->Open();
  if (q->Eof()) return std::nullopt;
  return TSocketsManager::TAlertRow{
      q->FieldByName("Width").AsString(), q->FieldByName("Height").AsString(),
      q->FieldByName("FullScreen").AsBoolean(), q->FieldByName("Html").AsString()};
}

std::chrono::milliseconds Seconds(int32_t value) {
  return std::chrono::seconds(std::max(1, value));
}

// The protocol trace of ErrorLog, to every console through the program's command server.
class TConsoleTrace : public TRemoteLogSender {
 public:
  void SendRemoteLog(const std::string& body) override {
    if (TSocketsManager* server = SocketsManager.TryGet()) server->SendToManager(body, -1, -1);
  }
};

// The workstations manager's notice ends with a line break; the logout puts its own.
std::string TrimNotice(const std::string& notice) {
  std::string n = notice;
  while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
  return n;
}

// The router log receiver, read on the main thread's loop; none without that loop.
std::unique_ptr<TUDPLogReceiver> MakeRouterLogReceiver() {
  try {
    return std::make_unique<TUDPLogReceiver>(MainLoop(),
                                             ListeningPort(TUDPLogReceiver::kDefaultPort));
  } catch (const EInstanceMissing& e) {
    LogQuietly(std::string("Router log receiver not created: ") + e.what());
    return nullptr;
  }
}

}  // namespace

void TProgramWorkstationPeers::LogoutUser(int32_t idUser, const std::string& notice) {
  std::string text;
  if (TConnectionManager* manager = ConnectionManager.TryGet())
    manager->LogoutUser(idUser, notice.empty() ? notice : TrimNotice(notice), text);
}

void TProgramWorkstationPeers::SetSessionSipExpiry(int32_t idWorkstation, TDateTime expiry) {
  TConnectionManager* manager = ConnectionManager.TryGet();
  if (!manager) return;
  const int i = manager->IndexOfWorkstation(idWorkstation);
  if (i >= 0) manager->Session(i).SIPRegistrationExpiration = expiry;
}

void TProgramWorkstationPeers::NotifyManagers(int32_t sections) {
  if (TSocketsManager* server = SocketsManager.TryGet()) server->NotifyManagers(sections);
}

TTransportLimits TransportLimitsFromConfig() {
  TTransportLimits limits;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    limits.MaxConnections = static_cast<size_t>(std::max(1, config->MaxConnections));
    limits.SilentTimeout = Seconds(config->SilentConnectionSeconds);
    limits.StalledTimeout = Seconds(config->StalledReaderSeconds);
    limits.MaxUnsentTotal = static_cast<size_t>(std::max(1, config->UnsentRepliesLimitMB)) << 20;
    limits.MaxConnectionsPerAddress =
        static_cast<size_t>(std::max(0, config->MaxConnectionsPerAddress));
    limits.MaxPendingTotal = static_cast<size_t>(std::max(1, config->PendingMessagesLimitMB)) << 20;
  }
  return limits;
}

namespace {
// 0 or less: never closed for silence.
std::chrono::milliseconds IdleSeconds(int32_t value) {
  return std::chrono::seconds(std::max(0, value));
}
}  // namespace

void WireSocketsManager(TSocketsManager& server) {
  server.SetStatusSources({ConnectedSiblings, GatewayRunning, StatusSettingsFromConfig});
  server.SetAlertSource(AlertFromDatabase);
  if (TServerConfig* config = ServerConfig.TryGet()) {
    server.SetIdleLimits(
        {IdleSeconds(config->WorkstationIdleSeconds), IdleSeconds(config->IdleConnectionSeconds)});
    server.Gate().SetPrintBillingAddresses(ParseAddressList(config->PrintBillingAddresses));
  }
}

std::vector<std::string> OperatorsWithSeededPassword(const TGestoreOperatoriServer& operators) {
  std::vector<std::string> seeded;
  for (int32_t language = 0; language <= kHighestLanguage; ++language) {
    std::string text = TranslateIn(kTextSeededPassword, language);
    if (!text.empty() && std::find(seeded.begin(), seeded.end(), text) == seeded.end())
      seeded.push_back(text);
  }
  std::vector<std::string> logins;
  for (const TOperatore& op : operators.Operators())
    if (std::find(seeded.begin(), seeded.end(), op.Password) != seeded.end())
      logins.push_back(op.Login);
  return logins;
}

void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port) {
  sequence.AttachStart(StartStepId::SocketsManager, [port] {
    auto server = std::make_unique<TSocketsManager>(EngineLoop(), ListeningPort(port), "0.0.0.0",
                                                    TransportLimitsFromConfig());
    WireSocketsManager(*server);
    RegisterConsoleServiceCommands(*server);
    RegisterConsoleWorkstationCommands(*server);
    RegisterConsoleAccountCommands(*server);
    RegisterConsoleFileCommands(*server);
    RegisterConsoleSessionCommands(*server);
    RegisterScheduledTaskCommand(*server);
    RegisterConsoleNetworkCommands(*server);
    RegisterWorkstationServiceMessages(*server);
    RegisterWorkstationFileMessages(*server);
    RegisterRegistrationMessages(*server);
    RegisterWorkstationSessionMessages(*server);
    RegisterPrintJobMessages(*server);
    SocketsManager.Set(std::move(server));
    // The protocol trace reaches the consoles through the command server.
    RemoteLogSender.Set(std::make_shared<TConsoleTrace>());
    return true;
  });
  sequence.AttachStart(StartStepId::GestoreOperatoriServer, [] {
    GestoreOperatoriServer.Set(std::make_unique<TGestoreOperatoriServer>(&*dmDBCommon));
    for (const std::string& login : OperatorsWithSeededPassword(*GestoreOperatoriServer))
      LogQuietly("Operator \"" + login +
                 "\" still has the default password: change it before the consoles are used");
    return true;
  });
  AttachPrintJobEngine(sequence, port);
  sequence.AttachStart(StartStepId::LocationsManager, [] {
    std::string local = FirstAdapterIPv4();
    LocationsManager.Set(std::make_unique<TLocationsManager>(
        &*dmDBCommon, local.empty() ? std::string("127.0.0.1") : local));
    return true;
  });
  sequence.AttachStart(StartStepId::ConnectionManager, [] {
    ConnectionManager.Set(std::make_unique<TConnectionManager>(&EngineLoop()));
    // The RADIUS servers come from the RADIUS subsystem; they and the router log receiver
    // stay off until switched on.
    TRadiusServerPair servers;
    if (const std::shared_ptr<TRadiusServersMaker> maker = RadiusServersMaker.Get())
      servers = maker->MakeRadiusServers(*ConnectionManager);
    ConnectionManager->SetServers(std::move(servers.auth), std::move(servers.acct),
                                  MakeRouterLogReceiver());
    if (ServerConfig->RadiusSharedSecret == kDefaultRadiusSharedSecret)
      LogQuietly(
          "RadiusSharedSecret still has its default value: set a secret of your own in "
          "QuaywiseServer.ini ([Misc] RadiusSharedSecret) and on every access server");
    if (SocketsManager.Exists()) InstallSessionHolderCheck(SocketsManager->Gate());
    return true;
  });
  AttachSiblingServers(sequence);
  // Released with the process: no stop step.
  sequence.AttachStart(StartStepId::GestorePostazioni, [] {
    GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(
        *dmDBCommon, std::make_unique<TProgramWorkstationPeers>()));
    return true;
  });
  sequence.AttachStart(StartStepId::ConnectionManagerSetActive, [] {
    if (ConnectionManager.Exists()) ConnectionManager->SetActive(ServerConfig->RadiusServerEnabled);
    return true;
  });
  sequence.AttachStart(StartStepId::GestoreCassa, [] {
    GestoreCassa.Set(std::make_unique<TGestoreCassa>());
    return true;
  });
  sequence.AttachStart(StartStepId::Cache, [] {
    Cache.Set(std::make_unique<TCache>(*dmDBCommon));
    return true;
  });
  sequence.AttachStart(StartStepId::SocketsManagerOpen, [] {
    // Without a server the next step finds nothing listening and ends the start.
    if (SocketsManager.Exists()) SocketsManager->Open();
    return true;
  });
  sequence.AttachStart(StartStepId::Listening,
                       [] { return SocketsManager.Exists() && SocketsManager->Active(); });
  sequence.AttachStop(StopStepId::SocketsManager, [] {
    RemoteLogSender.Clear();
    SocketsManager.Reset();
  });
  sequence.AttachStop(StopStepId::GestoreCassa, [] { GestoreCassa.Reset(); });
  sequence.AttachStop(StopStepId::ConnectionManagerShutdown, [] {
    if (ConnectionManager.Exists()) ConnectionManager->Shutdown();
  });
  // The sessions still open are closed and charged before they are freed.
  sequence.AttachStop(StopStepId::ConnectionManager, [] {
    if (ConnectionManager.Exists() && dmDBCommon.Exists() && dmDBCommon->Connected())
      ConnectionManager->LogoutAll();
    ConnectionManager.Reset();
  });
  sequence.AttachStop(StopStepId::Cache, [] { Cache.Reset(); });
  sequence.AttachStop(StopStepId::GestoreOperatoriServer, [] { GestoreOperatoriServer.Reset(); });
  // Run in the reverse order of attaching, so in the stop sequence's: the command server
  // first, the operators last.
  sequence.AttachRelease([] { GestoreOperatoriServer.Reset(); });
  sequence.AttachRelease([] { Cache.Reset(); });
  sequence.AttachRelease([] { GestoreCassa.Reset(); });
  sequence.AttachRelease([] { LocationsManager.Reset(); });
  sequence.AttachRelease([] { GestorePostazioni.Reset(); });
  sequence.AttachRelease([] { ConnectionManager.Reset(); });
  sequence.AttachRelease([] { SocketsManager.Reset(); });
}

}  // namespace qw
