#include "portal/HostNameCache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CommonQuaywise/AddressHelpers.h"

namespace qw {

namespace {

std::string ConfirmedName(const std::string& dotted) {
  in_addr peer{};
  if (::inet_pton(AF_INET, dotted.c_str(), &peer) != 1) return dotted;
  std::string host = ResolveIPHostName(dotted);
  if (host.empty()) return dotted;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return dotted;
  bool same = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr == peer.s_addr;
  ::freeaddrinfo(list);
  return same ? host : dotted;
}

}  // namespace

std::string THostNameCache::LookupHostName(const std::string& dottedAddress) {
  {
    std::lock_guard lock(lock_);
    auto it = names_.find(dottedAddress);
    if (it != names_.end()) return it->second;
  }
  std::string name = ConfirmedName(dottedAddress);
  std::lock_guard lock(lock_);
  if (names_.size() < kMaxEntries) names_.emplace(dottedAddress, name);
  return name;
}

size_t THostNameCache::Count() const {
  std::lock_guard lock(lock_);
  return names_.size();
}

}  // namespace qw
