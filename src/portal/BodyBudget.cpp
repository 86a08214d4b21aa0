#include "portal/BodyBudget.h"

#include <malloc.h>

#include <algorithm>

#include <fmt/format.h>

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

namespace {

// Less than this given back is not worth walking the arenas for.
constexpr size_t kTrimAfter = 1 << 20;
constexpr std::chrono::seconds kTrimInterval{1};

}  // namespace

TBodyBudget::TBodyBudget(size_t limit, std::chrono::milliseconds refusalBurst)
    : limit_(limit),
      refusals_(refusalBurst, [](const std::string& line) { LogQuietly(line, kLogError); }) {}

bool TBodyBudget::Take(size_t bytes, const std::string& client) {
  std::lock_guard lock(lock_);
  if (bytes <= kAlwaysFits || bytes <= limit_ - std::min(held_, limit_)) {
    held_ += bytes;
    return true;
  }
  ++refused_;
  refusals_.Note("Webserver: request bodies refused",
                 fmt::format("Webserver: request body of {} bytes from {} refused with 503, {} "
                             "bytes held by bodies (at most {}); further refusals are counted",
                             bytes, client, held_, limit_));
  return false;
}

void TBodyBudget::Give(size_t bytes) {
  bool trim = false;
  {
    std::lock_guard lock(lock_);
    held_ -= std::min(bytes, held_);
    givenSinceTrim_ += bytes;
    auto now = std::chrono::steady_clock::now();
    if (givenSinceTrim_ >= kTrimAfter && (held_ == 0 || now - lastTrim_ >= kTrimInterval)) {
      trim = true;
      givenSinceTrim_ = 0;
      lastTrim_ = now;
      ++trims_;
    }
    if (refusals_.OpenBursts() > 0) refusals_.Flush(now);
  }
  if (trim) Trim();
}

// Outside the lock: it walks every arena.
void TBodyBudget::Trim() {
  ::malloc_trim(0);
}

size_t TBodyBudget::Held() const {
  std::lock_guard lock(lock_);
  return held_;
}

uint64_t TBodyBudget::Refused() const {
  std::lock_guard lock(lock_);
  return refused_;
}

uint64_t TBodyBudget::Trims() const {
  std::lock_guard lock(lock_);
  return trims_;
}

bool TBodyReservation::Take(TBodyBudget& budget, size_t bytes, const std::string& client) {
  Release();
  if (!budget.Take(bytes, client)) return false;
  budget_ = &budget;
  bytes_ = bytes;
  return true;
}

void TBodyReservation::Release() {
  if (!budget_) return;
  budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace qw
