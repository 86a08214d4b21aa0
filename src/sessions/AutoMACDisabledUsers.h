#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qw {

// The devices (by MAC) that the captive portal must not log in again by their MAC alone:
// a customer who asked for the automatic login once is not sent it twice in a row, until
// he logs in anew. MACs are kept in the tables' form (upper case, "-" between the pairs),
// without duplicates, so ":" and "-" spellings are one entry. At most kMaxEntries: beyond
// that the oldest entry gives way (a page's "mac" parameter may come from outside).
//
// Threads: any; the list has its own mutex (the portal's pages and the protocol messages
// reach it from their threads), and takes no other lock.
class TAutoMACDisabledUsers {
 public:
  static constexpr size_t kMaxEntries = 65536;

  // Empty or blank MACs are not listed.
  void Add(std::string_view mac);
  void Remove(std::string_view mac);
  bool Contains(std::string_view mac) const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> macs_;
};

}  // namespace qw
