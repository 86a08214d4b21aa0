#include "gateway/GatewayEngines.h"

#include <memory>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "gateway/BridgeEngine.h"
#include "gateway/GatewayMachine.h"
#include "gateway/GatewayRedirection.h"
#include "gateway/GatewaySessionTraffic.h"
#include "gateway/SnoopMyNetwork.h"
#include "service/EngineSequence.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/SocketsManager.h"
#include "sessions/WebServerSwitch.h"

namespace qw {

namespace {

// The gateway's objects of each new session, sending through the engine's adapters. The
// engine is looked up at each call and each own-address check: sessions outlive it.
class TGatewayTrafficMaker : public TSessionTrafficMaker {
 public:
  std::unique_ptr<TSessionTraffic> MakeSessionTraffic() override {
    TGatewaySessionTraffic::TOptions o;
    o.firewall.IsOwnAddress = [](uint32_t address) {
      TBridgeEngine* engine = LockedBridgeEngine();
      return engine && engine->IsOwnAddress(address);
    };
    o.firewall.Notify = [](int32_t code, int32_t idUser, const std::string& param) {
      NotifyConsoles(code, idUser, param);
    };
    o.firewall.ResolveHostIP = [](const std::string& host) { return ResolveHostIP(host); };
    if (TBridgeEngine* engine = LockedBridgeEngine()) {
      o.uploadSender = &engine->InternetOut();
      o.downloadSender = &engine->LanOut();
    }
    if (TServerConfig* config = ServerConfig.TryGet()) {
      o.logOnlyHttp = config->LogOnlyHTTP;
      o.okUrl = config->URLReturnOK;
      o.koUrl = config->URLReturnKO;
    }
    return std::make_unique<TGatewaySessionTraffic>(std::move(o));
  }
};

// What the sessions ask of the gateway; the engine is looked up at each call, as it may be
// gone meanwhile.
class TBridgeGatewayLink : public TGatewayLink {
 public:
  bool Active() override {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine && engine->Active();
  }
  std::string LanAddress() override {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine ? engine->GetLanIP() : std::string();
  }
  int32_t PortalLanguage() override {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine ? engine->PortalLanguage : CurrentLanguage.load();
  }
  void NetworkInfoChanged() override {
    ServerLockGuard lock(ServerLock());
    if (TBridgeEngine* engine = LockedBridgeEngine()) engine->NetworkInfoChanged();
  }
};

// The gateway on the adapters of Nic1 and Nic2, with the settings of the configuration.
void StartOnConfiguredAdapters(TBridgeEngine& engine) {
  const TBridgeSettings settings = TBridgeSettings::FromConfig();
  const std::vector<std::string> names = engine.Ports().AdapterNames();
  engine.Start(CaptureIndexOfMac(names, ServerConfig->Nic1),
               CaptureIndexOfMac(names, ServerConfig->Nic2), settings);
}

// A new server configuration restarts the gateway on the adapters it names.
class TGatewayRestart : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override {
    try {
      if (TBridgeEngine* engine = BridgeEngine.TryGet()) StartOnConfiguredAdapters(*engine);
    } catch (const std::exception& e) {
      LogQuietly(std::string("Gateway restart : ") + e.what());
    }
  }
};

void FreeEngine(TGatewayRedirection& redirection) {
  GatewayConfigurationApplier.Clear();
  redirection.StopLocalAnswers();
  ServerLockGuard lock(ServerLock());
  GatewayLink.Clear();
  SessionTrafficMaker.Clear();
  BridgeEngine.Reset();
}

}  // namespace

int32_t CaptureIndexOfMac(const std::vector<std::string>& adapterNames, const std::string& mac) {
  TMacAddress wanted{};
  try {
    wanted = StrToMac(mac);
  } catch (const EConvertError&) {
    return -1;
  }
  for (size_t i = 0; i < adapterNames.size(); ++i) {
    const TAdapterAddresses facts = ReadAdapterAddresses(adapterNames[i]);
    if (facts.Found && facts.Mac == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

void AttachGatewayEngines(TEngineSequence& sequence) {
  // Lives with the sequence, beyond each engine: its reader is ended before an engine goes.
  auto redirection = std::make_shared<TGatewayRedirection>();
  sequence.AttachStart(StartStepId::BridgeEngine, [redirection] {
    // The adapter list that the gateway's start reads its adapters' addresses from.
    MyNetwork.Set(std::make_unique<TSnoopMyNetwork>());
    auto engine = std::make_unique<TBridgeEngine>(std::make_unique<TSnoopBridgePorts>(),
                                                  std::make_unique<TSystemGatewayMachine>(),
                                                  WebServerSwitch.Get(), &EngineLoop());
    engine->PortalLanguage = CurrentLanguage.load();
    engine->SetRedirect(redirection.get());
    ServerLockGuard lock(ServerLock());
    BridgeEngine.Set(std::move(engine));
    SessionTrafficMaker.Set(std::make_shared<TGatewayTrafficMaker>());
    GatewayLink.Set(std::make_shared<TBridgeGatewayLink>());
    GatewayConfigurationApplier.Set(std::make_shared<TGatewayRestart>());
    return true;
  });
  sequence.AttachStart(StartStepId::BridgeEngineStart, [] {
    TBridgeEngine* engine = BridgeEngine.TryGet();
    if (engine) StartOnConfiguredAdapters(*engine);
    return true;
  });
  sequence.AttachStop(StopStepId::BridgeEngineTimer, [] {
    ServerLockGuard lock(ServerLock());
    if (TBridgeEngine* engine = LockedBridgeEngine()) engine->StopTimer();
  });
  sequence.AttachStop(StopStepId::BridgeEngine, [redirection] { FreeEngine(*redirection); });
  // Released with the process, as the engine start made it.
  sequence.AttachRelease([] { MyNetwork.Reset(); });
  sequence.AttachRelease([redirection] { FreeEngine(*redirection); });
}

}  // namespace qw
