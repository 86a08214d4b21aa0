#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "datastore/DbParam.h"

namespace qw {

// How many prepared statements a connection keeps: a login runs about fifteen texts, the
// charging pass, RADIUS and the portal pages a few each, the console a few dozen.
inline constexpr size_t kDefaultStatementCacheCapacity = 128;

// The prepared statements of one connection by SQL text, the least recently used dropped
// beyond the capacity. Statement is a move-only owner of the backend's handle; dropping it
// frees the handle, so the cache must be emptied while the connection is still open. Not
// thread-safe (a connection is used by one thread at a time). A pointer from Find or Add
// stays valid until the next Add, Remove, Clear or SetCapacity.
template <typename Statement>
class TStatementCache {
 public:
  explicit TStatementCache(size_t capacity = kDefaultStatementCacheCapacity)
      : capacity_(std::max<size_t>(capacity, 1)) {}
  TStatementCache(const TStatementCache&) = delete;
  TStatementCache& operator=(const TStatementCache&) = delete;

  // The statement kept for the text, now the most recently used; nullptr when none.
  Statement* Find(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    ++reuses_;
    return &it->second->second;
  }

  // Keeps a statement just prepared for the text (none may be kept for it yet).
  Statement& Add(const std::string& sql, Statement statement) {
    ++prepares_;
    entries_.emplace_front(sql, std::move(statement));
    index_.emplace(std::string_view(entries_.front().first), entries_.begin());
    Trim();
    return entries_.front().second;
  }

  // Drops the statement of the text, if kept (one that the backend no longer accepts).
  void Remove(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto entry = it->second;
    index_.erase(it);
    entries_.erase(entry);
  }

  void Clear() {
    index_.clear();
    entries_.clear();
  }

  void SetCapacity(size_t capacity) {
    capacity_ = std::max<size_t>(capacity, 1);
    Trim();
  }

  TStatementCacheInfo Info() const { return {entries_.size(), capacity_, prepares_, reuses_}; }

 private:
  using Entries = std::list<std::pair<std::string, Statement>>;

  void Trim() {
    while (entries_.size() > capacity_) {
      index_.erase(std::string_view(entries_.back().first));
      entries_.pop_back();
    }
  }

  size_t capacity_;
  int64_t prepares_ = 0;
  int64_t reuses_ = 0;
  Entries entries_;  // most recently used first
  // Keys view the texts held by the entries, whose nodes never move.
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace qw
