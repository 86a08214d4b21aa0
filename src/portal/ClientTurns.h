#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace qw {

// Items waiting in turn per client: each client's items in their order, the clients taking
// turns, so that a client with many items waiting does not hold up another's one. Not
// thread-safe: its owner's lock.
template <typename Item>
class TClientTurns {
 public:
  void Push(const std::string& client, Item item) {
    auto& items = byClient_[client];
    if (items.empty()) turns_.push_back(client);
    items.push_back(std::move(item));
    ++size_;
  }

  // The first item of the client whose turn it is; that client, when it has more, waits
  // behind the others. nullopt when nothing waits.
  std::optional<Item> Pop() {
    if (turns_.empty()) return std::nullopt;
    std::string client = std::move(turns_.front());
    turns_.pop_front();
    auto found = byClient_.find(client);
    Item item = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
      byClient_.erase(found);
    else
      turns_.push_back(std::move(client));
    --size_;
    return item;
  }

  // Takes a waiting item out; false when it was not waiting.
  bool Remove(const std::string& client, const Item& item) {
    auto found = byClient_.find(client);
    if (found == byClient_.end()) return false;
    auto& items = found->second;
    auto at = std::find(items.begin(), items.end(), item);
    if (at == items.end()) return false;
    items.erase(at);
    --size_;
    if (items.empty()) {
      byClient_.erase(found);
      turns_.erase(std::find(turns_.begin(), turns_.end(), client));
    }
    return true;
  }

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }

 private:
  std::unordered_map<std::string, std::deque<Item>> byClient_;
  std::deque<std::string> turns_;  // every client with items waiting, once, in turn order
  size_t size_ = 0;
};

}  // namespace qw
