#include "platform/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/AsciiText.h"
#include "platform/FileRead.h"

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

std::string DottedIPv4(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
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

std::string FindNeighbourMac(std::string_view arpTable, std::string_view ipv4) {
  std::istringstream in{std::string(arpTable)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, type, flags, mac;
    if (!(fields >> ip >> type >> flags >> mac) || ip != ipv4) continue;
    // ATF_COM: the entry is complete (an incomplete one holds a zero address).
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x2) == 0) continue;
    return mac;
  }
  return {};
}

std::string NeighbourMacAddress(std::string_view ipv4, const std::string& arpTable) {
  return FindNeighbourMac(ReadSmallFile(arpTable), ipv4);
}

std::string FirstAdapterIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string MacToText(std::span<const uint8_t, 6> mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(17);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text += '-';
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0x0F];
  }
  return text;
}

std::map<std::string, std::string> ParseDefaultGateways(std::string_view routeTable) {
  constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;
  std::map<std::string, std::pair<long, std::string>> best;
  std::istringstream in{std::string(routeTable)};
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
      continue;
    const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination != "00000000" || mask != "00000000") continue;
    if ((flagBits & kRouteUp) == 0 || (flagBits & kRouteGateway) == 0) continue;
    // The kernel prints the address as the number its bytes in network order make here.
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    const long routeMetric = std::strtol(metric.c_str(), nullptr, 10);
    auto it = best.find(iface);
    if (it == best.end() || routeMetric < it->second.first)
      best[iface] = {routeMetric, DottedIPv4(address)};
  }
  std::map<std::string, std::string> gateways;
  for (auto& [iface, route] : best) gateways[iface] = route.second;
  return gateways;
}

std::vector<TAdapterFacts> ListAdapters() {
  std::vector<TAdapterFacts> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  auto facts = [&](const char* name) -> TAdapterFacts& {
    for (TAdapterFacts& a : adapters)
      if (a.name == name) return a;
    adapters.push_back({name, name});
    return adapters.back();
  };
  // The hardware entries first, so the order is the kernel's order of interfaces.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (link->sll_halen != 6) continue;
    facts(i->ifa_name).mac = MacToText(std::span<const uint8_t, 6>(link->sll_addr, 6));
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    for (TAdapterFacts& a : adapters)
      if (a.name == i->ifa_name && a.ip == "0.0.0.0")
        a.ip = DottedIPv4(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  ::freeifaddrs(list);
  // The calling thread's table: a thread may live in a network namespace of its own, as
  // getifaddrs above already answers for it.
  std::string routes = ReadSmallFile("/proc/thread-self/net/route");
  if (routes.empty()) routes = ReadSmallFile("/proc/net/route");
  const auto gateways = ParseDefaultGateways(routes);
  for (TAdapterFacts& a : adapters)
    if (auto it = gateways.find(a.name); it != gateways.end()) a.gateway = it->second;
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
