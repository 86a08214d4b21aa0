#include "platform/NetworkInfo.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace qw {

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsIPv4(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

bool HasDefaultRouteV4(const std::string& path) {
  std::istringstream in(ReadSmallFile(path));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    unsigned f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    if (destination == "00000000" && mask == "00000000" && (f & kRouteUp) && !(f & kRouteReject))
      return true;
  }
  return false;
}

bool HasDefaultRouteV6(const std::string& path) {
  std::istringstream in(ReadSmallFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags,
        iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >>
          refcnt >> use >> flags >> iface))
      continue;
    unsigned f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" && (f & kRouteUp) &&
        !(f & kRouteReject))
      return true;
  }
  return false;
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

std::string GetLocalComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  std::string name;
  if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
  name = name.substr(0, name.find('.'));
  if (name.size() > 15) name.resize(15);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return name.empty() ? "LOCALHOST" : name;
}

bool IsInternetConnected(const std::string& ipv4Routes, const std::string& ipv6Routes) {
  try {
    return HasDefaultRouteV4(ipv4Routes) || HasDefaultRouteV6(ipv6Routes);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qw
