#pragma once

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

// The program's clock, installed for the life of the object: an instant that the test
// moves on, read as local civil time through the zone rules (so it jumps as a wall clock
// does on the days the clocks change).
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(std::time_t start) : seconds_(start) { SetClock(this); }
  // Starts at the instant that the wall clock reads as local.
  explicit VirtualClock(const CivilDateTime& local)
      : VirtualClock(LocalDateTimeToUnix(EncodeDateTime(local))) {}
  ~VirtualClock() override { SetClock(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TDateTime Now() override { return UnixToLocalDateTime(seconds_); }
  uint32_t TickCount() override { return static_cast<uint32_t>(seconds_ * 1000); }

  void Advance(std::time_t seconds) { seconds_ += seconds; }
  void SetLocal(const CivilDateTime& local) {
    seconds_ = LocalDateTimeToUnix(EncodeDateTime(local));
  }
  std::time_t Seconds() const { return seconds_; }

 private:
  std::time_t seconds_;
};

}  // namespace qw::test
