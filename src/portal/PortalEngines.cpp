#include "portal/PortalEngines.h"

#include <memory>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "portal/WebServer.h"
#include "service/EngineSequence.h"

namespace qw {

namespace {

bool WebServerWanted() {
  return ServerConfig->HotspotEnabled || ServerConfig->UsePayPal ||
         ServerConfig->RadiusServerEnabled;
}

}  // namespace

bool StartWebServerIfNeeded(const std::vector<std::string>& parameters) {
  if (WebServer.Exists() && WebServer->Running()) return true;
  TWebServerSettings settings = TWebServerSettings::FromConfig(ServerConfig->WebServer, parameters);
  settings.Port = ListeningPort(settings.Port);
  auto server = std::make_unique<TWebServer>(settings);
  bool started = server->Start();
  // A server that did not start is not kept: the next call tries again.
  if (started) WebServer.Set(std::move(server));
  return started;
}

void AttachPortalEngines(TEngineSequence& sequence, std::vector<std::string> parameters) {
  sequence.AttachStart(StartStepId::WebEngine, [parameters] {
    if (WebServerWanted()) StartWebServerIfNeeded(parameters);
    return true;  // a web server that cannot start is logged; the other engines go on
  });
  sequence.AttachStop(StopStepId::WebEngine, [] { WebServer.Reset(); });
}

}  // namespace qw
