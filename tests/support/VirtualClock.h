#pragma once

#include <cstdint>

#include "platform/DateTime.h"

namespace qw::test {

// The program's clock set by the test for the life of the object: it stands still until
// the test moves it (forwards or backwards).
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(TDateTime now) : now_(now) { SetClock(this); }
  ~VirtualClock() override { SetClock(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TDateTime Now() override { return now_; }
  uint32_t TickCount() override {
    return static_cast<uint32_t>(static_cast<int64_t>(now_ * kMillisecondsPerDay));
  }

  void Set(TDateTime now) { now_ = now; }
  void AddSeconds(double seconds) { now_ += seconds / kSecondsPerDay; }

 private:
  TDateTime now_;
};

}  // namespace qw::test
