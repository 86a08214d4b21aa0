#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace qw {

// Slows down guessing of operator passwords (message 253) per peer address: after
// maxFailures failed checks within lockout of the first, every check from that address
// fails without being looked at for lockout. A passed check clears the address's count.
// maxFailures 0 or less turns it off. Not thread-safe: engine thread under ServerLock.
class TOperatorCheckThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Addresses remembered at most; the expired ones are forgotten first.
  static constexpr size_t kMaxAddresses = 4096;

  TOperatorCheckThrottle(int32_t maxFailures, std::chrono::seconds lockout);

  // True while checks from address must fail.
  bool Locked(const std::string& address, Clock::time_point now) const;
  // Counts a failed check; true when it starts a pause.
  bool Failed(const std::string& address, Clock::time_point now);
  void Passed(const std::string& address);

  int32_t MaxFailures() const { return maxFailures_; }
  std::chrono::seconds Lockout() const { return lockout_; }

 private:
  struct TRecord {
    int32_t failures = 0;
    Clock::time_point firstFailure;
    Clock::time_point lockedUntil;
  };
  void ForgetExpired(Clock::time_point now);

  const int32_t maxFailures_;
  const std::chrono::seconds lockout_;
  std::unordered_map<std::string, TRecord> records_;
};

}  // namespace qw
