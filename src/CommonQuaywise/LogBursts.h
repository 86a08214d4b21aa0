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
// Bursts close on Flush (owners call it from a timer) or, lazily, on the next Note; the
// destructor writes what is still counted. Not thread-safe: its owner's thread or lock.
class TLogBursts {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(const std::string& line)>;

  // At most this many keys have a burst open; further keys share one.
  static constexpr size_t kMaxOpenBursts = 1024;

  TLogBursts(std::chrono::milliseconds window, Writer write);
  ~TLogBursts();
  TLogBursts(const TLogBursts&) = delete;
  TLogBursts& operator=(const TLogBursts&) = delete;

  // Writes line when key has no burst open (and opens one), else counts it.
  void Note(const std::string& key, const std::string& line, Clock::time_point now = Clock::now());
  // Closes the bursts whose window has passed.
  void Flush(Clock::time_point now = Clock::now());
  size_t OpenBursts() const { return bursts_.size(); }

 private:
  struct TBurst {
    Clock::time_point started;
    size_t leftOut = 0;
  };
  void Close(const std::string& key, const TBurst& burst, Clock::time_point now);

  std::chrono::milliseconds window_;
  Writer write_;
  std::map<std::string, TBurst> bursts_;
  Clock::time_point lastFlush_{};
};

}  // namespace qw
