#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qw {

// Looks computer names up to their first IPv4 address on a thread of its own, so that
// nobody waits for a resolver while holding ServerLock: a resolver that does not answer
// costs the lookups their time, never the server its turn.
//
// Each lookup is bounded: an address as it stands, the hosts file, then the DNS servers of
// resolv.conf with their search list (kTryTimeout per try, kTries per server). Answers are
// kept kFoundTtl (kFailedTtl when nothing was found), at most kMaxNames of them; at most
// kMaxWaiting names wait for the thread, and a name already waiting is not queued twice.
//
// Threads: any caller holding ServerLock. The answers of Resolve are handed over holding
// ServerLock, on the caller's thread when the answer is known, else on the resolver's
// thread. The destructor takes ServerLock: no answer is handed over after it; a lookup
// still running ends by itself, its answer dropped.
class THostResolver {
 public:
  using TFound = std::function<void(const std::string& address)>;
  // One name's lookup; runs on the resolver's thread without any lock.
  using TLookup = std::function<std::string(const std::string& name)>;

  static constexpr std::chrono::seconds kFoundTtl{300};
  static constexpr std::chrono::seconds kFailedTtl{60};
  static constexpr size_t kMaxNames = 4096;
  static constexpr size_t kMaxWaiting = 256;
  static constexpr int kTryTimeoutSeconds = 1;
  static constexpr int kTries = 1;

  // lookup: the system's (BoundedHostLookup) unless another is given.
  explicit THostResolver(TLookup lookup = {});
  ~THostResolver();
  THostResolver(const THostResolver&) = delete;
  THostResolver& operator=(const THostResolver&) = delete;

  // The answer known now (empty text: the name has no address); nothing when it is not
  // known yet, and then a lookup is started. Never waits.
  std::optional<std::string> Known(const std::string& name);
  // Calls found with the name's address (empty when it has none): at once when the answer
  // is known, else once the lookup ended. Never waits; when too many names wait already,
  // found is never called (logged).
  void Resolve(const std::string& name, TFound found);

 private:
  struct TState;
  static void Run(std::shared_ptr<TState> state);
  std::shared_ptr<TState> state_;
};

// The bounded lookup of one name: an IPv4 address as it stands, then the hosts file, then
// the DNS (kTryTimeoutSeconds per try, kTries per server, with resolv.conf's search list).
// Empty when nothing was found. May block for those bounds.
std::string BoundedHostLookup(const std::string& name);

}  // namespace qw
