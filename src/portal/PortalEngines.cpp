#include "portal/PortalEngines.h"

#include <memory>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "portal/AccountsPortal.h"
#include "portal/ConnectionManagerPortal.h"
#include "portal/PortalLanSettings.h"
#include "portal/PortalPageQueue.h"
#include "portal/WebEngine.h"
#include "portal/WebServer.h"
#include "service/EngineSequence.h"
#include "sessions/GatewayLinks.h"
#include "sessions/WebServerSwitch.h"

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

// What the sessions ask of the portal: the language of the page being built, and the
// customers' LAN from the settings while no gateway engine runs.
class TPortalLinkOfSettings : public TPortalLink {
 public:
  explicit TPortalLinkOfSettings(std::shared_ptr<TPortalLanSettings> lan) : lan_(std::move(lan)) {}
  int32_t PageLanguage() override {
    TWebEngine* web = WebEngine.TryGet();
    return web ? web->PortalLanguage() : CurrentLanguage.load();
  }
  bool LanRunning() override { return lan_->Running(); }
  std::string LanAddress() override { return lan_->LanAddress(); }

 private:
  std::shared_ptr<TPortalLanSettings> lan_;
};

// The portal's web server, as the gateway and the connection manager start it; process
// parameters 2 and 3 may give its port and folder.
class TPortalWebServerSwitch : public TWebServerSwitch {
 public:
  explicit TPortalWebServerSwitch(std::vector<std::string> parameters)
      : parameters_(std::move(parameters)) {}
  bool Running() override { return WebServer.Exists() && WebServer->Running(); }
  void StartIfNeeded() override { StartWebServerIfNeeded(parameters_); }

 private:
  std::vector<std::string> parameters_;
};

// The engine's sessions are the connection manager's; its network view and the sessions'
// portal link share the LAN settings.
void InstallPortalParts(TWebEngine& engine) {
  engine.SetSessions(std::make_shared<TConnectionManagerPortal>());
  engine.SetAccounts(std::make_shared<TAccountsPortal>());
  auto lan = std::make_shared<TPortalLanSettings>();
  engine.SetNetwork(lan);
  PortalLink.Set(std::make_shared<TPortalLinkOfSettings>(lan));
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
  // The engines below start the web server through the switch (the gateway's start reads
  // it), so it is in before any start step runs.
  WebServerSwitch.Set(std::make_shared<TPortalWebServerSwitch>(parameters));
  sequence.AttachStart(StartStepId::WebEngine, [parameters] {
    if (WebServerWanted()) StartWebServerIfNeeded(parameters);
    return true;  // a web server that cannot start is logged; the other engines go on
  });
  sequence.AttachStop(StopStepId::WebEngine, [] {
    WebServer.Reset();  // joins every connection thread first
    PortalLink.Clear();
    WebEngine.Reset();
  });
  sequence.AttachRelease([] { WebServerSwitch.Clear(); });
}

}  // namespace qw
