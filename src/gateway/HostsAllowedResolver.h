#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qw {

// What one lookup of a host name found: its IPv4 addresses (host order) and how long the
// DNS lets them be kept (none: not said).
struct THostAddresses {
  std::vector<uint32_t> Addresses;
  std::optional<uint32_t> TtlSeconds;
};

// One name's lookup. It may block, for as long as the resolver's own time-outs allow; it
// runs on the resolver's thread, which may outlive whoever made it.
class THostLookup {
 public:
  virtual ~THostLookup() = default;
  virtual THostAddresses Lookup(const std::string& host) = 0;
};

// The system's resolver: A records with their TTL from the DNS servers of resolv.conf
// (each query 2 s per try, 2 tries per server), and for a name the DNS does not know, the
// system's other sources (the hosts file) through getaddrinfo, which give no TTL.
class TDnsHostLookup : public THostLookup {
 public:
  THostAddresses Lookup(const std::string& host) override;
};

// Keeps the walled garden's addresses (HostsAllowed) current off the gateway's start and off
// ServerLock: entries that are dotted addresses count as they stand, from the start; a
// thread of its own resolves every name, and again as each one's records
// expire (their TTL, kept within the options' bounds; a name found without a TTL, in the
// fixed refresh period), a failed one after the retry period. Each time the addresses
// change it writes them to the target holding ServerLock. A name that fails is logged once
// until it resolves again.
//
// The target is read by the gateway holding ServerLock and must outlive this object. The
// destructor takes ServerLock to stop the thread and waits for it at most kStopWaitMs; a
// thread still inside a lookup then ends by itself once the lookup returns, without
// touching the target.
class THostsAllowedResolver {
 public:
  struct TOptions {
    std::chrono::milliseconds MinRefresh{std::chrono::seconds(30)};
    std::chrono::milliseconds MaxRefresh{std::chrono::hours(1)};
    // For a name found without a TTL (getaddrinfo).
    std::chrono::milliseconds FixedRefresh{std::chrono::minutes(10)};
    std::chrono::milliseconds Retry{std::chrono::seconds(30)};
  };
  static constexpr int kStopWaitMs = 100;

  // Writes the entries that are addresses to the target (takes ServerLock) and starts
  // resolving the names; returns without waiting for them.
  THostsAllowedResolver(std::vector<std::string> hosts, std::vector<uint32_t>* target,
                        std::shared_ptr<THostLookup> lookup, TOptions options);
  THostsAllowedResolver(std::vector<std::string> hosts, std::vector<uint32_t>* target,
                        std::shared_ptr<THostLookup> lookup)
      : THostsAllowedResolver(std::move(hosts), target, std::move(lookup), TOptions{}) {}
  // Takes ServerLock.
  ~THostsAllowedResolver();
  THostsAllowedResolver(const THostsAllowedResolver&) = delete;
  THostsAllowedResolver& operator=(const THostsAllowedResolver&) = delete;

  // Waits until every name was looked up at least rounds times; false at the time-out.
  // Call without holding ServerLock (the thread needs it to publish).
  bool WaitForRounds(int rounds, std::chrono::milliseconds timeout) const;

 private:
  struct TState;
  static void Run(std::shared_ptr<TState> state);
  std::shared_ptr<TState> state_;
};

}  // namespace qw
