#include "CommonQuaywise/AddressHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "CommonQuaywise/CommonUtils.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

std::vector<std::string> ResolveAll(const std::string& hostName) {
  std::vector<std::string> out;
  if (hostName.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  const std::string t = Trim(text);
  std::array<uint8_t, 4> octets{};
  size_t start = 0;
  for (size_t i = 0; i < 4; ++i) {
    size_t end = i < 3 ? t.find('.', start) : t.size();
    if (end == std::string::npos || end == start || end - start > 3) return std::nullopt;
    int value = 0;
    for (size_t k = start; k < end; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      value = value * 10 + (t[k] - '0');
    }
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<uint8_t>(value);
    start = end + 1;
  }
  return octets;
}

uint32_t IPStrToDWord(std::string_view text) {
  auto octets = ParseIPv4(text);
  if (!octets) return 0;
  return static_cast<uint32_t>((*octets)[0]) | static_cast<uint32_t>((*octets)[1]) << 8 |
         static_cast<uint32_t>((*octets)[2]) << 16 | static_cast<uint32_t>((*octets)[3]) << 24;
}

std::string ResolveHostAddress(const std::string& hostName) {
  auto all = ResolveAll(hostName);
  return all.empty() ? std::string() : all.back();
}

void ResolveHostAddresses(const std::string& hostName, std::vector<std::string>& addresses) {
  for (auto& a : ResolveAll(hostName)) addresses.push_back(std::move(a));
}

std::string ResolveHostIP(const std::string& hostName) {
  auto all = ResolveAll(hostName);
  return all.empty() ? std::string() : all.front();
}

std::string ResolveIPHostName(const std::string& dottedAddress) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (::inet_pton(AF_INET, Trim(dottedAddress).c_str(), &sin.sin_addr) != 1) return {};
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

std::string GetLocalComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host = name;
  if (size_t dot = host.find('.'); dot != std::string::npos) host.erase(dot);
  return UpperCase(host.substr(0, 15));
}

bool IsThisComputer(const std::string& host) {
  const std::string h = ascii::LowerCase(ascii::Trim(host));
  return h == "localhost" || h == "." || h == "::1" || h.rfind("127.", 0) == 0 ||
         ascii::EqualsIgnoreCase(h, GetLocalComputerName());
}

std::string NormalizeMacText(std::string_view mac) {
  std::string out = UpperCase(mac);
  for (char& c : out)
    if (c == ':') c = '-';
  return out;
}

}  // namespace qw
