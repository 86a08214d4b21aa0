#include "portal/PortalLanSettings.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ServerConfig.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// The consoles' sections to reload after sessions changed.
constexpr int32_t kNetworkSections =
    kSectionBalances | kSectionWorkstations | kSectionClientsAndServers;

// A dotted IPv4 address as given, else empty.
std::string ValidAddress(const std::string& text) {
  std::string trimmed(ascii::Trim(text));
  return ParseIPv4(trimmed) && trimmed != "0.0.0.0" ? trimmed : std::string();
}

}  // namespace

bool TPortalLanSettings::Running() {
  const TServerConfig* config = ServerConfig.TryGet();
  return config && config->HotspotEnabled && !LanAddress().empty();
}

std::string TPortalLanSettings::LanAddress() {
  const TServerConfig* config = ServerConfig.TryGet();
  if (!config) return {};
  if (!config->AccessPointMode) return ValidAddress(config->IPRouterLANStr);
  return AdapterAddress();
}

std::string TPortalLanSettings::AdapterAddress() {
  // The adapters' MACs are listed with hyphens; the setting may hold the colons Linux
  // shows, which the gateway takes for the same adapter.
  std::string mac = ascii::UpperCase(ascii::Trim(ServerConfig->Nic2));
  std::replace(mac.begin(), mac.end(), ':', '-');
  const auto now = std::chrono::steady_clock::now();
  if (mac == adapterMac_ && now - adapterRead_ < kAdapterRefresh) return adapterAddress_;
  adapterMac_ = mac;
  adapterRead_ = now;
  adapterAddress_.clear();
  std::vector<TAdapterFacts> adapters = ListAdapters();
  int32_t index = AdapterIndexByMac(adapters, mac);
  if (index >= 0) adapterAddress_ = ValidAddress(adapters[static_cast<size_t>(index)].ip);
  return adapterAddress_;
}

std::string TPortalLanSettings::HostMac(int32_t hostOctet) {
  const std::string lan = LanAddress();
  const size_t dot = lan.rfind('.');
  if (dot == std::string::npos || hostOctet < 1 || hostOctet > 254) return {};
  std::string mac = NeighbourMacAddress(lan.substr(0, dot + 1) + std::to_string(hostOctet));
  for (char& c : mac) c = c == ':' ? '-' : ascii::ToUpper(c);
  return mac;
}

void TPortalLanSettings::NetworkInfoChanged() {
  if (TSocketsManager* server = SocketsManager.TryGet()) server->NotifyManagers(kNetworkSections);
}

}  // namespace qw
