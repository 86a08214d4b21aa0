#include "CommonQuaywise/LogBursts.h"

namespace qw {

namespace {
constexpr const char* kOtherKeys = "Further log lines of many peers";
}  // namespace

TLogBursts::TLogBursts(std::chrono::milliseconds window, Writer write)
    : window_(window), write_(std::move(write)) {}

TLogBursts::~TLogBursts() {
  try {
    const Clock::time_point now = Clock::now();
    for (const auto& [key, burst] : bursts_) Close(key, burst, now);
    for (const auto& [group, g] : groups_) Close(group, TBurst{g.started, g.leftOut}, now);
    Close(kOtherKeys, overflow_, now);
  } catch (...) {
    // The log itself failed; nothing is left to tell.
  }
}

void TLogBursts::Note(const std::string& key, const std::string& line, Clock::time_point now) {
  if (now - lastFlush_ >= std::chrono::seconds(1)) Flush(now);
  auto it = bursts_.find(key);
  if (it != bursts_.end()) {
    ++it->second.leftOut;
    return;
  }
  Open(key, line, now);
}

void TLogBursts::NoteGrouped(const std::string& group, const std::string& key,
                             const std::string& line, Clock::time_point now) {
  if (now - lastFlush_ >= std::chrono::seconds(1)) Flush(now);
  auto it = bursts_.find(key);
  if (it != bursts_.end()) {
    ++it->second.leftOut;
    return;
  }
  auto g = groups_.find(group);
  if (g == groups_.end()) {
    // Groups are kinds of lines, few; a flood of them is bounded like the keys.
    if (groups_.size() >= kMaxOpenBursts) return Open(key, line, now);
    g = groups_.emplace(group, TGroup{now, 0, 0}).first;
  }
  if (g->second.lines >= kLinesPerGroup) {
    ++g->second.leftOut;
    return;
  }
  ++g->second.lines;
  Open(key, line, now);
}

void TLogBursts::Open(const std::string& key, const std::string& line, Clock::time_point now) {
  if (bursts_.size() >= kMaxOpenBursts) {
    // Full: the line folds into the shared count, never written on its own.
    if (overflow_.leftOut++ == 0) overflow_.started = now;
    return;
  }
  bursts_.emplace(key, TBurst{now, 0});
  write_(line);
}

void TLogBursts::Flush(Clock::time_point now) {
  lastFlush_ = now;
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (now - it->second.started < window_) {
      ++it;
      continue;
    }
    Close(it->first, it->second, now);
    it = bursts_.erase(it);
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (now - it->second.started < window_) {
      ++it;
      continue;
    }
    Close(it->first, TBurst{it->second.started, it->second.leftOut}, now);
    it = groups_.erase(it);
  }
  if (overflow_.leftOut > 0 && now - overflow_.started >= window_) {
    Close(kOtherKeys, overflow_, now);
    overflow_ = TBurst{};
  }
}

void TLogBursts::Close(const std::string& key, const TBurst& burst, Clock::time_point now) {
  if (burst.leftOut == 0) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - burst.started).count();
  write_(key + ": " + std::to_string(burst.leftOut) + " more in " + std::to_string(seconds) + " s");
}

}  // namespace qw
