#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace qw {

// Keeps a flood of alike log lines down to one line per burst. The first line of a key
// is written at once; the same key within the burst window is only counted; when the
// window has passed, one more line tells how many were left out:
//   "<key>: <n> more in <s> s".
// At most kMaxOpenBursts keys have a burst open. While the table is full, the lines of
// every other key are only counted, together, and one line per window tells how many:
//   "Further log lines of many peers: <n> more in <s> s".
// So a flood of distinct keys writes at most kMaxOpenBursts + 1 lines per window.
// Keys may belong to a group (one reason, many senders): within a group's window only the
// first kLinesPerGroup keys of the group write their line; the others are only counted,
// and one line per window tells how many:
//   "<group>: <n> more in <s> s".
// So a flood of one kind from ever new senders writes a few lines per window.
// Bursts close on Flush (owners call it from a timer) or, lazily, on the next Note; the
// destructor writes what is still counted. Not thread-safe: its owner's thread or lock.
class TLogBursts {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(const std::string& line)>;

  static constexpr size_t kMaxOpenBursts = 1024;
  static constexpr size_t kLinesPerGroup = 5;

  TLogBursts(std::chrono::milliseconds window, Writer write);
  ~TLogBursts();
  TLogBursts(const TLogBursts&) = delete;
  TLogBursts& operator=(const TLogBursts&) = delete;

  // Writes line when key has no burst open and the table has room (and opens one), else
  // counts it.
  void Note(const std::string& key, const std::string& line, Clock::time_point now = Clock::now());
  // Note for a key of group: a key without a burst open whose group has had its share of
  // lines in this window is only counted in the group's line.
  void NoteGrouped(const std::string& group, const std::string& key, const std::string& line,
                   Clock::time_point now = Clock::now());
  // Closes the bursts whose window has passed, the shared one of the overflow too.
  void Flush(Clock::time_point now = Clock::now());
  size_t OpenBursts() const { return bursts_.size(); }

 private:
  struct TBurst {
    Clock::time_point started;
    size_t leftOut = 0;
  };
  struct TGroup {
    Clock::time_point started;
    size_t lines = 0;  // keys of the group that wrote their line in this window
    size_t leftOut = 0;
  };
  void Close(const std::string& key, const TBurst& burst, Clock::time_point now);
  // Writes line and opens key's burst, or counts it in the shared overflow.
  void Open(const std::string& key, const std::string& line, Clock::time_point now);

  std::chrono::milliseconds window_;
  Writer write_;
  std::map<std::string, TBurst> bursts_;
  std::map<std::string, TGroup> groups_;  // at most kMaxOpenBursts
  TBurst overflow_;  // lines of keys that found the table full; open while leftOut > 0
  Clock::time_point lastFlush_{};
};

}  // namespace qw
