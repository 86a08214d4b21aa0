#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sessions/FailureThrottle.h"

namespace qw {

// Things a peer may add (rows, orders) counted per key within a window, as a quota that
// the failure throttle's counts serve: one more is refused while any of its counters is at
// its limit, and a refused one counts nowhere. A limit of 0 or less counts nothing. Times
// are the monotonic clock's. Not thread-safe: its owner's thread or lock.
class TRateQuota {
 public:
  struct TCounter {
    int32_t limit = 0;
    TFailureThrottle::TTime window{0};
    size_t maxKeys = 4096;
    std::string over;  // what is counted, after "more than N " in a refusal
  };

  explicit TRateQuota(const std::vector<TCounter>& counters);

  // Empty when one more may be taken (and counts it under keys[i] in counter i), else
  // why not: "more than N " and the first full counter's `over`.
  std::string Take(const std::vector<std::string>& keys);

 private:
  struct TLimit {
    TFailureThrottle throttle;
    std::string why;
  };
  std::vector<TLimit> limits_;
};

}  // namespace qw
