#include "aaa/AaaEngines.h"

#include <memory>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "aaa/RadiusDecisionServer.h"
#include "aaa/RadiusDisconnect.h"
#include "aaa/RadiusOutsideLogin.h"
#include "aaa/SipEngine.h"
#include "platform/NetworkInfo.h"
#include "service/EngineSequence.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/LocationsManager.h"
#include "sessions/RadiusDecisions.h"
#include "sessions/RadiusDisconnectSender.h"

namespace qw {

namespace {

class TProgramRadiusServers : public TRadiusServersMaker {
 public:
  TRadiusServerPair MakeRadiusServers(TConnectionManager& manager) override {
    return qw::MakeRadiusServers(manager);
  }
};

// The location is the one LocationsManager knows by the NAS identifier; the request is
// signed with the RadiusSharedSecret setting.
class TLocationDisconnectSender : public TRadiusDisconnectSender {
 public:
  bool SendDisconnect(const TDisconnectRequest& request) override {
    return SendRadiusDisconnect(request, *LocationsManager, ServerConfig->RadiusSharedSecret);
  }
};

// A new server configuration: the RADIUS servers built again on the ports it names, then
// switched as it says; the router log receiver, which has no port setting, is kept.
class TRadiusPorts : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override {
    TConnectionManager* manager = ConnectionManager.TryGet();
    if (!manager) return;
    try {
      manager->SetActive(false);
      if (const std::shared_ptr<TRadiusServersMaker> maker = RadiusServersMaker.Get()) {
        TRadiusServerPair servers = maker->MakeRadiusServers(*manager);
        manager->SetRadiusServers(std::move(servers.auth), std::move(servers.acct));
      }
      manager->SetActive(ServerConfig->RadiusServerEnabled);
    } catch (const std::exception& e) {
      LogQuietly(std::string("RADIUS servers restart : ") + e.what());
    }
  }
};

// A session that closes hangs up its running call (the caller holds ServerLock).
class TSipCallHangUp : public TCallHangUp {
 public:
  void HangUpCall(TConnectedUser& session) override {
    if (TSipEngine* engine = SipEngine.TryGet()) engine->HangUp(session);
  }
};

// The socket's watch is ended first, without ServerLock: its handler takes the lock, and
// ending a watch waits for a handler in flight.
void FreeSipEngine() {
  if (TSipEngine* engine = SipEngine.TryGet()) engine->SetActive(false);
  ServerLockGuard lock(ServerLock());
  CallHangUp.Clear();
  SipEngine.Reset();
}

// The phones reach the server at the first adapter that has an address and a gateway.
std::string SipHostName() {
  std::string host = FirstAdapterIP(ListAdapters());
  return host.empty() ? FirstAdapterIPv4() : host;
}

// The SIP port follows UsaVoip. Closing a watched socket from another thread waits for its
// handler, which takes ServerLock: the switch is done on the main loop instead.
class TSipPorts : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override {
    MainLoop().Post([] { ApplySipConfiguration(); });
  }
};

}  // namespace

void ApplySipConfiguration() {
  if (TSipEngine* engine = SipEngine.TryGet()) engine->ApplyPorts(ServerConfig->UsaVoip);
}

void AttachAaaEngines(TEngineSequence& sequence) {
  RadiusConfigurationApplier.Set(std::make_shared<TRadiusPorts>());
  SipConfigurationApplier.Set(std::make_shared<TSipPorts>());
  sequence.AttachStart(StartStepId::SipEngine, [] {
    if (!ServerConfig->UsaVoip || !ConnectionManager.Exists()) return true;
    TSipEngine::TOptions options;
    options.Loop = &MainLoop();
    options.Port = ListeningPort(TSipEngine::kStandardPort);
    options.HostName = SipHostName();
    options.Workstations = GestorePostazioni.TryGet();
    if (ServerConfig->UsaAutenticazione &&
        (ServerConfig->LoginRegistrazione == kDefaultSipAccount ||
         ServerConfig->PasswordRegistrazione == kDefaultSipAccount))
      LogQuietly(
          "The phones register with the default account: set LoginRegistrazione and "
          "PasswordRegistrazione of your own in QuaywiseServer.ini ([Voip])",
          kLogError);
    auto engine = std::make_unique<TSipEngine>(*ConnectionManager, std::move(options));
    engine->SetActive(true);
    ServerLockGuard lock(ServerLock());
    SipEngine.Set(std::move(engine));
    CallHangUp.Set(std::make_shared<TSipCallHangUp>());
    return true;
  });
  sequence.AttachStop(StopStepId::SipEngine, [] { FreeSipEngine(); });
  sequence.AttachRelease([] { FreeSipEngine(); });
  RadiusServersMaker.Set(std::make_shared<TProgramRadiusServers>());
  OutsideRadiusLogin.Set(std::make_shared<TRadiusOutsideLogin>());
  RadiusDisconnectSender.Set(std::make_shared<TLocationDisconnectSender>());
}

}  // namespace qw
