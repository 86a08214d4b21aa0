#include "platform/AdapterInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/UniqueFd.h"

namespace qw {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t HostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

std::optional<uint32_t> Hex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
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

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::array<uint8_t, 6>> ParseColonMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  for (size_t b = 0; b < 6; ++b) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    int hi = hex(text[b * 3]), lo = hex(text[b * 3 + 1]);
    if (hi < 0 || lo < 0 || (b < 5 && text[b * 3 + 2] != ':')) return std::nullopt;
    mac[b] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return mac;
}

std::string Dotted(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

uint32_t ParseDefaultGateway(std::string_view routeTable, std::string_view adapterName) {
  for (std::string_view line : ascii::SplitLines(routeTable)) {
    auto f = Fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8 || f[0] != adapterName) continue;
    auto destination = RouteAddress(f[1]), gateway = RouteAddress(f[2]), flags = Hex(f[3]),
         mask = RouteAddress(f[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    if (*destination == 0 && *mask == 0 && (*flags & RTF_GATEWAY)) return *gateway;
  }
  return 0;
}

std::optional<std::array<uint8_t, 6>> ParseNeighbourMac(std::string_view neighbourTable,
                                                        uint32_t address) {
  const std::string wanted = Dotted(address);
  for (std::string_view line : ascii::SplitLines(neighbourTable)) {
    auto f = Fields(line);
    // IP address, HW type, Flags, HW address, Mask, Device
    if (f.size() < 4 || f[0] != wanted) continue;
    auto flags = Hex(f[2]);
    if (!flags || (*flags & 0x2) == 0) continue;  // ATF_COM: resolved
    auto mac = ParseColonMac(f[3]);
    if (mac && (*mac != std::array<uint8_t, 6>{})) return mac;
  }
  return std::nullopt;
}

TAdapterFacts ReadAdapterFacts(const std::string& adapterName, const std::string& routeTablePath) {
  TAdapterFacts facts;
  ifaddrs* all = nullptr;
  if (adapterName.empty() || ::getifaddrs(&all) != 0) return facts;
  bool haveAddress = false;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_name || adapterName != a->ifa_name || !a->ifa_addr) continue;
    facts.Found = true;
    if (a->ifa_addr->sa_family == AF_INET && !haveAddress) {
      haveAddress = true;
      facts.Address = HostOrder(a->ifa_addr);
      if (a->ifa_netmask) facts.Netmask = HostOrder(a->ifa_netmask);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (link->sll_halen == 6) std::memcpy(facts.Mac.data(), link->sll_addr, 6);
    }
  }
  ::freeifaddrs(all);
  if (facts.Found) facts.Gateway = ParseDefaultGateway(ReadFile(routeTablePath), adapterName);
  return facts;
}

std::optional<std::array<uint8_t, 6>> ResolveNeighbourMac(uint32_t address, int waitMs,
                                                          const std::string& neighbourTablePath) {
  if (auto mac = ParseNeighbourMac(ReadFile(neighbourTablePath), address)) return mac;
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
    if (auto mac = ParseNeighbourMac(ReadFile(neighbourTablePath), address)) return mac;
  }
  return std::nullopt;
}

}  // namespace qw
