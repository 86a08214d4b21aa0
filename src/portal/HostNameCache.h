#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace qw {

// Peer names for the CGI environment, looked up once per address while the server runs.
// A reverse name counts only when it resolves forward to the same address; otherwise
// (and for an address the resolver does not know) the dotted address is the name.
// Threads: any; the lookup itself runs outside the lock.
class THostNameCache {
 public:
  static constexpr size_t kMaxEntries = 32768;  // then new addresses are looked up each time

  std::string LookupHostName(const std::string& dottedAddress);
  size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> names_;
};

}  // namespace qw
