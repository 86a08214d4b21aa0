#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

class TServerConfig;

// The ports this machine must keep reachable for the server, as the settings give them:
// what the server itself listens on (each fixed or configured port through ListeningPort,
// so that the test offset applies as it does to the listeners) and the administration
// ports (AdministrationPorts, TCP, never moved). A service switched off keeps its port in
// the list: the firewalls are made once, and switching a service on later must not need a
// new firewall. The firewalls let these in; the address translation never hands them out.
struct TServerPorts {
  // Sorted, without duplicates.
  std::vector<uint16_t> Tcp;  // 9393, the web server, the administration ports
  std::vector<uint16_t> Udp;  // DHCP 67, RADIUS, SIP, the router log

  bool HasTcp(uint16_t port) const;
  bool HasUdp(uint16_t port) const;
};

// The UDP port the LAN's DHCP server answers on (never moved: devices ask it).
inline constexpr uint16_t kDhcpServerPort = 67;
// The default of AdministrationPorts: SSH.
inline constexpr const char* kDefaultAdministrationPorts = "22";

// The settings the ports come from, the standard ones by default.
struct TServerPortSettings {
  int32_t WebServerPort = 80;  // [WebServer] Port
  int32_t RadiusAuthPort = 1812;
  int32_t RadiusAcctPort = 1813;
  std::string AdministrationPorts = kDefaultAdministrationPorts;
};

TServerPorts ServerListeningPorts(const TServerPortSettings& settings);
TServerPorts ServerListeningPorts(const TServerConfig& config);
// Those of the program's configuration; the standard settings' before it exists.
TServerPorts ConfiguredServerPorts();

// The port a RADIUS port setting gives before the test offset: outside 1..65535 the
// standard one (0 would mean any free port).
uint16_t RadiusPortSetting(int32_t setting, uint16_t standard);
// The port [WebServer] Port gives before the test offset: outside 0..65535 port 80; 0
// means any free port.
uint16_t WebServerPortSetting(int32_t setting);

// The ports of a list like "22, 2222" (commas or blanks between them); what is not a port
// of 1..65535 is left out and named in invalid (may be null).
std::vector<uint16_t> ParsePortList(std::string_view text,
                                    std::vector<std::string_view>* invalid = nullptr);

}  // namespace qw
