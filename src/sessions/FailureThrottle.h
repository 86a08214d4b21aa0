#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace qw {

// Slows down the guessing of passwords: failures are counted per key (a peer's address, a
// workstation, a login); a key that fails limit times within window of its first failure
// is blocked for block. A failure while blocked is not counted, and a success forgets the
// key's failures unless it is blocked.
//
// With maxBlock above block, blocks grow: one that starts within window of the end of the
// key's previous block lasts twice as long as that one, up to maxBlock, so that a guesser
// who waits out each block meets longer ones (a delay that grows, never a lock). A key
// that stays quiet for window after a block starts over from block.
//
// Memory is bounded: at most maxKeys keys. A new key that finds the table full drops the
// keys gone quiet (not blocked, window passed); when that frees less than a quarter of the
// table (a flood of distinct names), the live keys nearest to going quiet go too until a
// quarter is free, the unblocked ones before any blocked one (a key between growing blocks
// counts as blocked), so that a flood pushes out counts before it can lift a block.
//
// Times are on the owner's clock, as milliseconds since any fixed start: the program clock
// for customer logins (tests run a virtual day), the monotonic one for operator checks.
// Keys are taken as given. Not thread-safe: its owner's thread or lock.
class TFailureThrottle {
 public:
  using TTime = std::chrono::milliseconds;

  struct TSettings {
    int32_t limit = 5;  // 0 or less: nothing is counted, nothing blocked
    TTime window{300000};
    TTime block{60000};
    size_t maxKeys = 4096;
    TTime maxBlock{0};  // at or below block: every block lasts block
  };

  explicit TFailureThrottle(const TSettings& settings) : settings_(settings) {}

  // New settings apply to the failures counted from now on.
  void SetSettings(const TSettings& settings) { settings_ = settings; }
  const TSettings& Settings() const { return settings_; }

  bool Blocked(const std::string& key, TTime now) const;
  // When key's block ends (a time not after now when it is not blocked).
  TTime BlockedUntil(const std::string& key) const;
  // True while key is blocked or has failures within its window.
  bool Counting(const std::string& key, TTime now) const;
  // Counts a failure of key; true when it starts a block (once per block). Nothing for an
  // empty key.
  bool Failed(const std::string& key, TTime now);
  void Passed(const std::string& key, TTime now);

  // Keys remembered now.
  size_t Size() const { return entries_.size(); }

 private:
  struct TEntry {
    int32_t failures = 0;
    TTime windowStart{0};
    TTime blockedUntil{0};
    int32_t blocks = 0;  // blocks in a row, each begun within window of the last one's end
  };
  TTime NextBlock(TEntry& e, TTime now) const;
  bool Quiet(const TEntry& e, TTime now) const;
  // When a key goes quiet; blocked keys after every unblocked one.
  std::pair<bool, TTime> QuietFrom(const TEntry& e, TTime now) const;
  void MakeRoom(TTime now);

  TSettings settings_;
  std::unordered_map<std::string, TEntry> entries_;
};

}  // namespace qw
