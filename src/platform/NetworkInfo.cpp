#include "platform/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/FileRead.h"
#include "platform/UniqueFd.h"

namespace qw {

namespace {

std::string ReadSmallFile(const std::string& path) {
  return TryReadWholeFile(path).value_or(std::string());
}

bool IsIPv4(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

// A host-order address, dotted.
std::string Dotted(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t HostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// Up to eight hexadecimal digits, "0x" allowed in front (the neighbour table's flags).
std::optional<uint32_t> Hex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = ascii::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

// The route table prints each address as the hexadecimal of its in-memory word.
std::optional<uint32_t> RouteAddress(std::string_view text) {
  auto value = Hex(text);
  if (value) *value = ntohl(*value);
  return value;
}

// "aa:bb:cc:dd:ee:ff" as the neighbour table writes it.
std::optional<std::array<uint8_t, 6>> ParseColonMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  for (size_t b = 0; b < 6; ++b) {
    const int hi = ascii::HexDigitValue(text[b * 3]), lo = ascii::HexDigitValue(text[b * 3 + 1]);
    if (hi < 0 || lo < 0 || (b < 5 && text[b * 3 + 2] != ':')) return std::nullopt;
    mac[b] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return mac;
}

// The gateway of each adapter's default route that is up and goes through a gateway,
// the lowest metric winning.
std::map<std::string, uint32_t> DefaultGatewayByAdapter(std::string_view routeTable) {
  std::map<std::string, TRoute> best;
  for (TRoute& r : ParseRouteTable(routeTable)) {
    if (r.destination != 0 || r.mask != 0) continue;
    if ((r.flags & RTF_UP) == 0 || (r.flags & RTF_GATEWAY) == 0) continue;
    auto it = best.find(r.adapter);
    if (it == best.end() || r.metric < it->second.metric) best[r.adapter] = std::move(r);
  }
  std::map<std::string, uint32_t> gateways;
  for (const auto& [adapter, route] : best) gateways[adapter] = route.gateway;
  return gateways;
}

// One interface as getifaddrs reports it, in the kernel's order of interfaces.
struct TInterface {
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK ...
  bool hasMac = false;
  std::array<uint8_t, 6> mac{};
  bool hasAddress = false;
  uint32_t address = 0;  // the first IPv4 address and its mask, host order
  uint32_t netmask = 0;
};

// The one walk of the system's interface list; empty when it cannot be read.
std::vector<TInterface> ReadInterfaces() {
  std::vector<TInterface> interfaces;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return interfaces;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  for (const ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || i->ifa_addr == nullptr) continue;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const TInterface& t) { return t.name == i->ifa_name; });
    TInterface& entry = it != interfaces.end() ? *it : interfaces.emplace_back();
    entry.name = i->ifa_name;
    entry.flags = i->ifa_flags;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (link->sll_halen != 6) continue;
      entry.hasMac = true;
      std::memcpy(entry.mac.data(), link->sll_addr, 6);
    } else if (i->ifa_addr->sa_family == AF_INET && !entry.hasAddress) {
      entry.hasAddress = true;
      entry.address = HostOrder(i->ifa_addr);
      if (i->ifa_netmask) entry.netmask = HostOrder(i->ifa_netmask);
    }
  }
  return interfaces;
}

// Upper-cased, blanks dropped: how adapter MAC texts are compared.
std::string MacKey(std::string_view mac) {
  std::string key = ascii::UpperCase(mac);
  key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
  return key;
}

bool IsVirtualAdapter(std::string_view description) {
  return ascii::FindIgnoreCase(description, "MS TUNNEL INTERFACE") != std::string_view::npos ||
         ascii::FindIgnoreCase(description, "ADAPTER FOR GENERIC") != std::string_view::npos;
}

const TAdapterFacts* FirstRoutedAdapter(const std::vector<TAdapterFacts>& adapters) {
  for (const TAdapterFacts& a : adapters)
    if (a.ip != "0.0.0.0" && a.gateway != "0.0.0.0") return &a;
  return nullptr;
}

}  // namespace

std::vector<std::string> ParseResolvConfServers(std::string_view text) {
  std::vector<std::string> servers;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string keyword, address;
    if (!(fields >> keyword >> address) || keyword != "nameserver") continue;
    if (IsIPv4(address)) servers.push_back(address);
  }
  return servers;
}

bool IsLoopbackIPv4(std::string_view address) {
  std::string s(address);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

std::optional<uint32_t> ParseDottedIPv4(std::string_view address) {
  std::string s(address);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::vector<TLocalNetwork> LocalNetworks() {
  std::vector<TLocalNetwork> networks;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return networks;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  for (const ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    networks.push_back(
        {i->ifa_name ? i->ifa_name : "", HostOrder(i->ifa_addr), HostOrder(i->ifa_netmask)});
  }
  return networks;
}

bool IsOnLocalNetwork(std::string_view address) {
  const std::optional<uint32_t> peer = ParseDottedIPv4(address);
  if (!peer) return false;
  if ((*peer >> 24) == 127) return true;
  const std::vector<TLocalNetwork> networks = LocalNetworks();
  return std::any_of(networks.begin(), networks.end(),
                     [&](const TLocalNetwork& n) { return n.Contains(*peer); });
}

std::vector<std::string> GetDnsServers(const std::string& resolvConf,
                                       const std::string& upstreamConf) {
  try {
    std::vector<std::string> listed = ParseResolvConfServers(ReadSmallFile(resolvConf));
    std::vector<std::string> real;
    bool stub = false;
    for (const std::string& s : listed) {
      if (IsLoopbackIPv4(s))
        stub = true;
      else
        real.push_back(s);
    }
    if (stub) {
      std::vector<std::string> upstream;
      for (const std::string& s : ParseResolvConfServers(ReadSmallFile(upstreamConf)))
        if (!IsLoopbackIPv4(s)) upstream.push_back(s);
      if (!upstream.empty()) return upstream;
    }
    return real;
  } catch (const std::exception&) {
    return {};
  }
}

std::string FirstAdapterIPv4() {
  for (const TInterface& i : ReadInterfaces())
    if (i.hasAddress && (i.flags & IFF_UP) != 0 && (i.flags & IFF_LOOPBACK) == 0)
      return Dotted(i.address);
  return {};
}

std::string MacToText(std::span<const uint8_t, 6> mac) {
  std::string text;
  text.reserve(17);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text += '-';
    ascii::AppendHexByte(text, mac[i]);
  }
  return text;
}

std::vector<TRoute> ParseRouteTable(std::string_view routeTable) {
  std::vector<TRoute> routes;
  for (std::string_view line : ascii::SplitLines(routeTable)) {
    const auto f = ascii::SplitBlankFields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8) continue;
    const auto destination = RouteAddress(f[1]), gateway = RouteAddress(f[2]), flags = Hex(f[3]),
               mask = RouteAddress(f[7]);
    const auto metric = ascii::ParseInt64(f[6]);
    if (!destination || !gateway || !flags || !mask || !metric) continue;  // the heading too
    routes.push_back({std::string(f[0]), *destination, *gateway, *flags, *metric, *mask});
  }
  return routes;
}

std::map<std::string, std::string> ParseDefaultGateways(std::string_view routeTable) {
  std::map<std::string, std::string> gateways;
  for (const auto& [adapter, gateway] : DefaultGatewayByAdapter(routeTable))
    gateways[adapter] = Dotted(gateway);
  return gateways;
}

std::vector<TNeighbour> ParseResolvedNeighbours(std::string_view arpTable) {
  std::vector<TNeighbour> neighbours;
  for (std::string_view line : ascii::SplitLines(arpTable)) {
    const auto f = ascii::SplitBlankFields(line);
    // IP address, HW type, Flags, HW address, Mask, Device
    if (f.size() < 4 || !IsIPv4(f[0])) continue;
    const auto flags = Hex(f[2]);
    if (!flags || (*flags & 0x2) == 0) continue;  // ATF_COM: resolved
    const auto mac = ParseColonMac(f[3]);
    if (mac && *mac != std::array<uint8_t, 6>{}) neighbours.push_back({std::string(f[0]), *mac});
  }
  return neighbours;
}

std::optional<std::array<uint8_t, 6>> ParseNeighbourMac(std::string_view arpTable,
                                                        uint32_t address) {
  const std::string wanted = Dotted(address);
  for (const TNeighbour& n : ParseResolvedNeighbours(arpTable))
    if (n.address == wanted) return n.mac;
  return std::nullopt;
}

std::string NeighbourMacAddress(std::string_view ipv4, const std::string& arpTable) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &address) != 1) return {};
  const auto mac = ParseNeighbourMac(ReadSmallFile(arpTable), ntohl(address.s_addr));
  return mac ? MacToText(*mac) : std::string();
}

std::optional<std::array<uint8_t, 6>> ResolveNeighbourMac(uint32_t address, int waitMs,
                                                          const std::string& arpTable) {
  if (auto mac = ParseNeighbourMac(ReadSmallFile(arpTable), address)) return mac;
  {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.Valid()) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(address);
    ::sendto(probe.Get(), "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto mac = ParseNeighbourMac(ReadSmallFile(arpTable), address)) return mac;
  }
  return std::nullopt;
}

TAdapterAddresses ReadAdapterAddresses(const std::string& adapterName,
                                       const std::string& routeTablePath) {
  TAdapterAddresses facts;
  if (adapterName.empty()) return facts;
  for (const TInterface& i : ReadInterfaces()) {
    if (i.name != adapterName) continue;
    facts.Found = true;
    facts.Address = i.address;
    facts.Netmask = i.netmask;
    facts.Mac = i.mac;
    const auto gateways = DefaultGatewayByAdapter(ReadSmallFile(routeTablePath));
    if (auto it = gateways.find(adapterName); it != gateways.end()) facts.Gateway = it->second;
    break;
  }
  return facts;
}

std::vector<TAdapterFacts> ListAdapters() {
  std::vector<TAdapterFacts> adapters;
  for (const TInterface& i : ReadInterfaces()) {
    if (!i.hasMac || (i.flags & IFF_LOOPBACK) != 0) continue;
    TAdapterFacts& a = adapters.emplace_back();
    a.name = a.description = i.name;
    a.mac = MacToText(i.mac);
    if (i.hasAddress) {
      a.ip = Dotted(i.address);
      a.mask = Dotted(i.netmask);
    }
  }
  const auto gateways = DefaultGatewayByAdapter(ReadSmallFile(kRouteTablePath));
  for (TAdapterFacts& a : adapters)
    if (auto it = gateways.find(a.name); it != gateways.end()) a.gateway = Dotted(it->second);
  return adapters;
}

std::string FirstAdapterIP(const std::vector<TAdapterFacts>& adapters) {
  const TAdapterFacts* a = FirstRoutedAdapter(adapters);
  return a ? a->ip : std::string();
}

std::string FirstAdapterGateway(const std::vector<TAdapterFacts>& adapters) {
  const TAdapterFacts* a = FirstRoutedAdapter(adapters);
  return a ? a->gateway : std::string();
}

int32_t AdapterIndexByMac(const std::vector<TAdapterFacts>& adapters, std::string_view mac) {
  const std::string wanted = MacKey(mac);
  if (wanted.empty()) return -1;  // a setting left empty names no adapter
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (IsVirtualAdapter(adapters[i].description)) continue;
    if (MacKey(adapters[i].mac) == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace qw
