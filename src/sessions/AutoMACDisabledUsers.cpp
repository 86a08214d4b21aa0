#include "sessions/AutoMACDisabledUsers.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"

namespace qw {

namespace {
std::string Normal(std::string_view mac) {
  return NormalizeMacText(Trim(mac));
}
}  // namespace

void TAutoMACDisabledUsers::Add(std::string_view mac) {
  std::string key = Normal(mac);
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(macs_.begin(), macs_.end(), key) != macs_.end()) return;
  if (macs_.size() >= kMaxEntries) macs_.erase(macs_.begin());
  macs_.push_back(std::move(key));
}

void TAutoMACDisabledUsers::Remove(std::string_view mac) {
  const std::string key = Normal(mac);
  std::lock_guard lock(mutex_);
  std::erase(macs_, key);
}

bool TAutoMACDisabledUsers::Contains(std::string_view mac) const {
  const std::string key = Normal(mac);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  return std::find(macs_.begin(), macs_.end(), key) != macs_.end();
}

size_t TAutoMACDisabledUsers::Count() const {
  std::lock_guard lock(mutex_);
  return macs_.size();
}

}  // namespace qw
