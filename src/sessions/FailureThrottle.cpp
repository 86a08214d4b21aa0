#include "sessions/FailureThrottle.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qw {

bool TFailureThrottle::Blocked(const std::string& key, TTime now) const {
  auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.blockedUntil;
}

TFailureThrottle::TTime TFailureThrottle::BlockedUntil(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? TTime{0} : it->second.blockedUntil;
}

bool TFailureThrottle::Counting(const std::string& key, TTime now) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const TEntry& e = it->second;
  return now < e.blockedUntil ||
         (e.failures > 0 && now >= e.windowStart && now - e.windowStart < settings_.window);
}

bool TFailureThrottle::Failed(const std::string& key, TTime now) {
  if (key.empty() || settings_.limit <= 0) return false;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    MakeRoom(now);
    it = entries_.emplace(key, TEntry{}).first;
  }
  TEntry& e = it->second;
  if (now < e.blockedUntil) return false;
  // A clock set back restarts the window rather than stretching it.
  if (e.failures == 0 || now - e.windowStart >= settings_.window || now < e.windowStart) {
    e.failures = 0;
    e.windowStart = now;
  }
  if (++e.failures < settings_.limit) return false;
  e.failures = 0;
  e.blockedUntil = now + NextBlock(e, now);
  return true;
}

TFailureThrottle::TTime TFailureThrottle::NextBlock(TEntry& e, TTime now) const {
  if (settings_.maxBlock <= settings_.block) return settings_.block;
  const bool again =
      e.blocks > 0 && now >= e.blockedUntil && now - e.blockedUntil < settings_.window;
  e.blocks = again ? e.blocks + 1 : 1;
  TTime length = settings_.block;
  for (int32_t i = 1; i < e.blocks && length < settings_.maxBlock; ++i) length *= 2;
  return std::min(length, settings_.maxBlock);
}

void TFailureThrottle::Passed(const std::string& key, TTime now) {
  auto it = entries_.find(key);
  if (it != entries_.end() && !(now < it->second.blockedUntil)) entries_.erase(it);
}

// A key whose blocks grow stays until window after its last block, so that it cannot
// start over at the shortest block by being dropped early.
bool TFailureThrottle::Quiet(const TEntry& e, TTime now) const {
  if (now < e.blockedUntil) return false;
  if (e.blocks > 0 && now - e.blockedUntil < settings_.window) return false;
  return e.failures == 0 || now - e.windowStart >= settings_.window;
}

std::pair<bool, TFailureThrottle::TTime> TFailureThrottle::QuietFrom(const TEntry& e,
                                                                     TTime now) const {
  if (now < e.blockedUntil) return {true, e.blockedUntil};
  // Between growing blocks, a key ranks with the blocked ones.
  if (e.blocks > 0 && now - e.blockedUntil < settings_.window)
    return {true, e.blockedUntil + settings_.window};
  return {false, e.windowStart + settings_.window};
}

void TFailureThrottle::MakeRoom(TTime now) {
  const size_t most = std::max<size_t>(settings_.maxKeys, 1);
  if (entries_.size() < most) return;
  std::erase_if(entries_, [&](const auto& entry) { return Quiet(entry.second, now); });
  // Leave a quarter free, so that a flood pays for this walk once per quarter of the table.
  const size_t target = most - std::max<size_t>(most / 4, 1);
  if (entries_.size() <= target) return;
  using TIter = decltype(entries_)::iterator;
  std::vector<std::pair<std::pair<bool, TTime>, TIter>> order;
  order.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    order.emplace_back(QuietFrom(it->second, now), it);
  const size_t drop = entries_.size() - target;
  auto byQuiet = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   order.end(), byQuiet);
  for (size_t i = 0; i < drop; ++i) entries_.erase(order[i].second);
}

}  // namespace qw
