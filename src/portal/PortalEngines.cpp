#include "portal/PortalEngines.h"

#include <memory>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "portal/ConnectionManagerPortal.h"
#include "portal/PortalLanSettings.h"
#include "portal/PortalPageQueue.h"
#include "portal/WebEngine.h"
#include "portal/WebServer.h"
#include "service/EngineSequence.h"
#include "sessions/ConnectionManager.h"

namespace qw {

namespace {

bool WebServerWanted() {
  return ServerConfig->HotspotEnabled || ServerConfig->UsePayPal ||
         ServerConfig->RadiusServerEnabled;
}

TWebEngineSettings WebEngineSettings(const TWebServerSettings& server) {
  const TWebServerConfig& c = ServerConfig->WebServer;
  TWebEngineSettings s;
  s.Folder = server.RootFolder;
  s.TestLoginId = c.PortalTestLoginId;
  s.HomePage = c.PortalHomePage;
  s.SampleHomePage = c.PortalSampleHomePage;
  return s;
}

// How long a connection waits for its portal page; then it answers 503.
std::chrono::milliseconds PortalPageTimeout() {
  const int32_t seconds = ServerConfig->WebServer.PortalPageTimeout;
  return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// The engine's sessions are the connection manager's. While no gateway engine runs, the
// portal and the login read the customers' LAN from the settings.
void InstallPortalParts(TWebEngine& engine) {
  engine.SetSessions(std::make_shared<TConnectionManagerPortal>());
  TConnectionManager* manager = ConnectionManager.TryGet();
  TConnectionManager::Hooks* hooks = manager ? &manager->GetHooks() : nullptr;
  if (hooks) {
    // The language of the page being built is the portal's to know.
    hooks->portalLanguage = [] {
      TWebEngine* web = WebEngine.TryGet();
      return web ? web->PortalLanguage() : CurrentLanguage.load();
    };
  }
  auto lan = std::make_shared<TPortalLanSettings>();
  engine.SetNetwork(lan);
  if (!hooks) return;
  // A running gateway engine knows the LAN; while none runs, the settings tell it.
  auto gatewayActive = hooks->gatewayActive;
  auto gatewayLanAddress = hooks->gatewayLanAddress;
  auto gatewayRuns = [gatewayActive] { return gatewayActive && gatewayActive(); };
  hooks->gatewayActive = [lan, gatewayRuns] { return gatewayRuns() || lan->Running(); };
  hooks->gatewayLanAddress = [lan, gatewayRuns, gatewayLanAddress] {
    return gatewayRuns() && gatewayLanAddress ? gatewayLanAddress() : lan->LanAddress();
  };
}

}  // namespace

bool StartWebServerIfNeeded(const std::vector<std::string>& parameters) {
  if (WebServer.Exists() && WebServer->Running()) return true;
  TWebServerSettings settings = TWebServerSettings::FromConfig(ServerConfig->WebServer, parameters);
  settings.Port = ListeningPort(settings.Port);
  auto server = std::make_unique<TWebServer>(settings);
  bool started = server->Start();
  // A server that did not start is not kept: the next call tries again.
  if (!started) return false;
  if (!WebEngine.Exists()) {
    auto engine = std::make_unique<TWebEngine>(WebEngineSettings(settings));
    InstallPortalParts(*engine);
    WebEngine.Set(std::move(engine));
  }
  // The server owns the queue its pages take; the engine outlives both (the stop step
  // resets the server first).
  server->SetPortalPages(std::make_shared<TPortalPageQueue>(*WebEngine, PortalPageTimeout()));
  WebServer.Set(std::move(server));
  return true;
}

void AttachPortalEngines(TEngineSequence& sequence, std::vector<std::string> parameters) {
  sequence.AttachStart(StartStepId::WebEngine, [parameters] {
    if (WebServerWanted()) StartWebServerIfNeeded(parameters);
    return true;  // a web server that cannot start is logged; the other engines go on
  });
  sequence.AttachStop(StopStepId::WebEngine, [] {
    WebServer.Reset();  // joins every connection thread first
    WebEngine.Reset();
  });
}

}  // namespace qw
