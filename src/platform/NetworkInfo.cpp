#include "platform/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <sstream>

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

}  // namespace qw
