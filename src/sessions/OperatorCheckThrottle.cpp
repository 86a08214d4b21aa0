#include "sessions/OperatorCheckThrottle.h"

namespace qw {

TOperatorCheckThrottle::TOperatorCheckThrottle(int32_t maxFailures, std::chrono::seconds lockout)
    : maxFailures_(maxFailures), lockout_(lockout) {}

bool TOperatorCheckThrottle::Locked(const std::string& address, Clock::time_point now) const {
  auto it = records_.find(address);
  return it != records_.end() && now < it->second.lockedUntil;
}

bool TOperatorCheckThrottle::Failed(const std::string& address, Clock::time_point now) {
  if (maxFailures_ <= 0) return false;
  if (records_.size() >= kMaxAddresses && !records_.count(address)) ForgetExpired(now);
  TRecord& r = records_[address];
  if (r.failures == 0 || now - r.firstFailure >= lockout_) {
    r.failures = 0;
    r.firstFailure = now;
  }
  if (++r.failures < maxFailures_) return false;
  r.failures = 0;
  r.lockedUntil = now + lockout_;
  return true;
}

void TOperatorCheckThrottle::Passed(const std::string& address) {
  records_.erase(address);
}

void TOperatorCheckThrottle::ForgetExpired(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    const TRecord& r = it->second;
    if (now >= r.lockedUntil && now - r.firstFailure >= lockout_)
      it = records_.erase(it);
    else
      ++it;
  }
}

}  // namespace qw
