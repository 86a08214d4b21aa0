#include "sessions/AutoMACDisabledUsers.h"

#include <iterator>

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
  if (macs_.count(key)) return;
  if (macs_.size() >= kMaxEntries) {
    macs_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  macs_.emplace(std::move(key), std::prev(order_.end()));
}

void TAutoMACDisabledUsers::Remove(std::string_view mac) {
  const std::string key = Normal(mac);
  std::lock_guard lock(mutex_);
  auto it = macs_.find(key);
  if (it == macs_.end()) return;
  order_.erase(it->second);
  macs_.erase(it);
}

bool TAutoMACDisabledUsers::Contains(std::string_view mac) const {
  const std::string key = Normal(mac);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  return macs_.count(key) > 0;
}

size_t TAutoMACDisabledUsers::Count() const {
  std::lock_guard lock(mutex_);
  return macs_.size();
}

}  // namespace qw
