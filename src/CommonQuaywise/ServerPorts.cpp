#include "CommonQuaywise/ServerPorts.h"

#include <algorithm>
#include <optional>

#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

// The listeners' fixed ports (each moved by the test offset).
constexpr uint16_t kCommandPort = 9393;
constexpr uint16_t kRouterLogPort = 9392;
constexpr uint16_t kSipPort = 5060;
constexpr uint16_t kRadiusAuthPort = 1812;
constexpr uint16_t kRadiusAcctPort = 1813;

void SortUnique(std::vector<uint16_t>& ports) {
  std::erase(ports, uint16_t{0});  // any free port: nothing to name
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

bool Has(const std::vector<uint16_t>& ports, uint16_t port) {
  return std::binary_search(ports.begin(), ports.end(), port);
}

}  // namespace

bool TServerPorts::HasTcp(uint16_t port) const {
  return Has(Tcp, port);
}

bool TServerPorts::HasUdp(uint16_t port) const {
  return Has(Udp, port);
}

uint16_t RadiusPortSetting(int32_t setting, uint16_t standard) {
  return setting > 0 && setting <= 65535 ? static_cast<uint16_t>(setting) : standard;
}

uint16_t WebServerPortSetting(int32_t setting) {
  return setting >= 0 && setting <= 65535 ? static_cast<uint16_t>(setting) : 80;
}

std::vector<uint16_t> ParsePortList(std::string_view text, std::vector<std::string_view>* invalid) {
  std::vector<uint16_t> ports;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(", \t", at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::optional<int32_t> port = ascii::ParseInt32(piece);
    if (port && *port >= 1 && *port <= 65535 && piece.front() != '+') {
      ports.push_back(static_cast<uint16_t>(*port));
    } else if (invalid) {
      invalid->push_back(piece);
    }
  }
  return ports;
}

TServerPorts ServerListeningPorts(const TServerPortSettings& settings) {
  TServerPorts ports;
  ports.Tcp = {ListeningPort(kCommandPort),
               ListeningPort(WebServerPortSetting(settings.WebServerPort))};
  for (uint16_t port : ParsePortList(settings.AdministrationPorts)) ports.Tcp.push_back(port);
  ports.Udp = {kDhcpServerPort,
               ListeningPort(RadiusPortSetting(settings.RadiusAuthPort, kRadiusAuthPort)),
               ListeningPort(RadiusPortSetting(settings.RadiusAcctPort, kRadiusAcctPort)),
               ListeningPort(kSipPort), ListeningPort(kRouterLogPort)};
  SortUnique(ports.Tcp);
  SortUnique(ports.Udp);
  return ports;
}

TServerPorts ServerListeningPorts(const TServerConfig& config) {
  TServerPortSettings settings;
  settings.WebServerPort = config.WebServer.Port;
  settings.RadiusAuthPort = config.RadiusAuthPort;
  settings.RadiusAcctPort = config.RadiusAcctPort;
  settings.AdministrationPorts = config.AdministrationPorts;
  return ServerListeningPorts(settings);
}

TServerPorts ConfiguredServerPorts() {
  const TServerConfig* config = ServerConfig.TryGet();
  return config ? ServerListeningPorts(*config) : ServerListeningPorts(TServerPortSettings{});
}

}  // namespace qw
