#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/DateTime.h"

namespace qw::test {

// TZ set for the life of the object (the C library's zone rules follow it).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = ::getenv("TZ");
    if (old) saved_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// The program's clock, installed for the life of the object: an instant that stands still
// until the test moves it (forwards or backwards), read as local civil time through the
// zone rules, as the system clock is (so it jumps as a wall clock does on the days the
// clocks change). Millisecond resolution.
class VirtualClock : public Clock {
 public:
  // Starts at the instant that the wall clock reads as local.
  explicit VirtualClock(TDateTime local) {
    Set(local);
    SetClock(this);
  }
  explicit VirtualClock(const CivilDateTime& local) : VirtualClock(EncodeDateTime(local)) {}
  ~VirtualClock() override { SetClock(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TDateTime Now() override {
    return UnixToLocalDateTime(static_cast<std::time_t>(ms_ / 1000), static_cast<int>(ms_ % 1000));
  }
  uint32_t TickCount() override { return static_cast<uint32_t>(ms_); }

  // Moves to the instant that the wall clock reads as local.
  void Set(TDateTime local) {
    ms_ =
        static_cast<int64_t>(LocalDateTimeToUnix(local)) * 1000 + DecodeDateTime(local).millisecond;
  }
  void Set(const CivilDateTime& local) { Set(EncodeDateTime(local)); }
  void AddSeconds(double seconds) { ms_ += std::llround(seconds * 1000); }

 private:
  int64_t ms_ = 0;  // since 1 January 1970 UTC
};

}  // namespace qw::test
