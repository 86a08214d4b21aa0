#include "gateway/GatewayEngines.h"

#include <memory>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "gateway/BridgeEngine.h"
#include "gateway/DHCPServer.h"
#include "gateway/GatewayHostSetup.h"
#include "gateway/GatewayRedirection.h"
#include "gateway/GatewaySessionTraffic.h"
#include "platform/Process.h"
#include "service/EngineSequence.h"
#include "sessions/ConnectionManager.h"
#include "sessions/EngineServices.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

std::vector<std::string> ColumnTexts(const std::string& sql, const std::string& column) {
  std::vector<std::string> texts;
  auto q = dmDBCommon->NewQuery(sql);
  q->Open();
  for (; !q->Eof(); q->Next()) texts.push_back(q->FieldByName(column).AsString());
  return texts;
}

bool RunQuietly(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv);
  if (r.exited && r.exitCode == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  LogQuietly(line + ": " + (r.started ? r.output : r.error));
  return false;
}

void MoveWorkstation(int32_t idWorkstation, const std::string& address) {
  const std::string literal = dmDBCommon->Dialect().QuotedStr(address);
  ServerLockGuard lock(ServerLock());
  dmDBCommon->ExecSQL("Update Workstations Set IP=" + literal + ", ComputerName=" + literal +
                      " Where IDWorkstation=" + std::to_string(idWorkstation));
}

std::unique_ptr<TSessionTraffic> MakeTraffic() {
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
    o.uploadSender = &engine->Ports().Internet();
    o.downloadSender = &engine->Ports().Lan();
  }
  if (TServerConfig* config = ServerConfig.TryGet()) {
    o.logOnlyHttp = config->LogOnlyHTTP;
    o.okUrl = config->URLReturnOK;
    o.koUrl = config->URLReturnKO;
  }
  return std::make_unique<TGatewaySessionTraffic>(std::move(o));
}

void InstallConnectionHooks() {
  TConnectionManager* manager = ConnectionManager.TryGet();
  if (!manager) return;
  auto& hooks = manager->GetHooks();
  hooks.gatewayLanAddress = [] {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine ? engine->GetLanIP() : std::string();
  };
  hooks.gatewayActive = [] {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine && engine->Active();
  };
  hooks.portalLanguage = [] {
    ServerLockGuard lock(ServerLock());
    TBridgeEngine* engine = LockedBridgeEngine();
    return engine ? engine->PortalLanguage : CurrentLanguage.load();
  };
  hooks.networkInfoChanged = [] {
    ServerLockGuard lock(ServerLock());
    if (TBridgeEngine* engine = LockedBridgeEngine()) engine->NetworkInfoChanged();
  };
}

void RemoveConnectionHooks() {
  if (TConnectionManager* manager = ConnectionManager.TryGet()) {
    auto& hooks = manager->GetHooks();
    hooks.gatewayLanAddress = nullptr;
    hooks.gatewayActive = nullptr;
    hooks.portalLanguage = nullptr;
    hooks.networkInfoChanged = nullptr;
  }
}

void FreeEngine(TGatewayRedirection& redirection) {
  redirection.StopLocalAnswers();
  ServerLockGuard lock(ServerLock());
  RemoveConnectionHooks();
  SetSessionTrafficFactory(nullptr);
  BridgeEngine.Reset();
}

}  // namespace

std::function<void(const TDhcpPlan* plan)> DhcpControlOf(std::shared_ptr<TDHCPServer> dhcp) {
  return [dhcp](const TDhcpPlan* plan) {
    if (!plan) {
      dhcp->Stop();
      return;
    }
    dhcp->StartOctet = plan->StartOctet;
    dhcp->ServerAddress = plan->ServerAddress;
    dhcp->FirstDNS = plan->Dns1;
    dhcp->SecondDNS = plan->Dns2;
    dhcp->SubnetPrefix = plan->SubnetPrefix;
    dhcp->Start();
  };
}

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

TBridgeEngine::Environment TBridgeEngine::Environment::System() {
  Environment env;
  env.adapterFacts = [](const std::string& name) { return ReadAdapterAddresses(name); };
  env.arpLookup = [](uint32_t address, TMacAddress& mac, int waitMs) {
    return ArpLookup(address, mac, waitMs);
  };
  env.runCommand = RunQuietly;
  env.macWhiteList = [] { return ColumnTexts("Select * From MacAddressWhiteList", "MacAddress"); };
  env.serverAddresses = [] { return ColumnTexts("Select Address From Servers", "Address"); };
  env.resolveHost = [](const std::string& host) {
    std::vector<std::string> addresses;
    ResolveHostAddresses(host, addresses);
    return addresses;
  };
  env.notifyManagers = [] {
    if (TSocketsManager* server = SocketsManager.TryGet())
      server->NotifyManagers(TBridgeEngine::kNetworkInfoSections);
  };
  env.workstationMoved = MoveWorkstation;
  // The table of our own lives as long as the engine.
  auto host = std::make_shared<TGatewayHostSetup>();
  env.prepareHost = [host](const std::string& internet, const std::string& lan,
                           uint32_t lanAddress) {
    TGatewayHostPlan plan;
    plan.InternetAdapter = internet;
    plan.LanAdapter = lan;
    plan.LanAddress = lanAddress;
    plan.TcpPorts = {ListeningPort(9393)};
    if (TServerConfig* config = ServerConfig.TryGet())
      plan.TcpPorts.push_back(ListeningPort(static_cast<uint16_t>(config->WebServer.Port)));
    plan.UdpPorts = {53, 67, 1812, 1813, 5060};
    return host->Prepare(plan);
  };
  env.connectionManager = [] { return ConnectionManager.TryGet(); };
  env.dhcpControl = DhcpControlOf(std::make_shared<TDHCPServer>());
  return env;
}

void AttachGatewayEngines(TEngineSequence& sequence, TGatewayWebHooks web) {
  // Lives with the sequence, beyond each engine: its reader is ended before an engine goes.
  auto redirection = std::make_shared<TGatewayRedirection>();
  sequence.AttachStart(StartStepId::BridgeEngine, [web, redirection] {
    TBridgeEngine::Environment env = TBridgeEngine::Environment::System();
    env.webServerRunning = web.running;
    env.startWebServer = web.start;
    auto engine = std::make_unique<TBridgeEngine>(std::make_unique<TSnoopBridgePorts>(),
                                                  std::move(env), &EngineLoop());
    engine->PortalLanguage = CurrentLanguage.load();
    engine->SetRedirectSlot(redirection->Slot());
    ServerLockGuard lock(ServerLock());
    BridgeEngine.Set(std::move(engine));
    SetSessionTrafficFactory(MakeTraffic);
    InstallConnectionHooks();
    return true;
  });
  sequence.AttachStart(StartStepId::BridgeEngineStart, [] {
    TBridgeEngine* engine = BridgeEngine.TryGet();
    if (!engine) return true;
    const TBridgeSettings settings = TBridgeSettings::FromConfig();
    const std::vector<std::string> names = engine->Ports().AdapterNames();
    engine->Start(CaptureIndexOfMac(names, ServerConfig->Nic1),
                  CaptureIndexOfMac(names, ServerConfig->Nic2), settings);
    return true;
  });
  sequence.AttachStop(StopStepId::BridgeEngineTimer, [] {
    ServerLockGuard lock(ServerLock());
    if (TBridgeEngine* engine = LockedBridgeEngine()) engine->StopTimer();
  });
  sequence.AttachStop(StopStepId::BridgeEngine, [redirection] { FreeEngine(*redirection); });
  sequence.AttachRelease([redirection] { FreeEngine(*redirection); });
}

}  // namespace qw
