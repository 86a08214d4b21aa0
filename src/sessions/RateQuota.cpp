#include "sessions/RateQuota.h"

#include <chrono>
#include <stdexcept>

namespace qw {

TRateQuota::TRateQuota(const std::vector<TCounter>& counters) {
  limits_.reserve(counters.size());
  for (const TCounter& c : counters)
    limits_.push_back({TFailureThrottle({c.limit, c.window, c.window, c.maxKeys}),
                       "more than " + std::to_string(c.limit) + " " + c.over});
}

std::string TRateQuota::Take(const std::vector<std::string>& keys) {
  if (keys.size() != limits_.size()) throw std::logic_error("TRateQuota: one key a counter");
  const auto now = std::chrono::duration_cast<TFailureThrottle::TTime>(
      std::chrono::steady_clock::now().time_since_epoch());
  for (size_t i = 0; i < limits_.size(); ++i)
    if (limits_[i].throttle.Blocked(keys[i], now)) return limits_[i].why;
  for (size_t i = 0; i < limits_.size(); ++i) limits_[i].throttle.Failed(keys[i], now);
  return {};
}

}  // namespace qw
