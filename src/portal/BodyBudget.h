#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "CommonQuaywise/LogBursts.h"

namespace qw {

// The bytes that request bodies may hold across all of the web server's connections. A
// connection takes its request's body length from the budget once the head is parsed,
// before the body arrives, and gives it back once the answer is sent; a request whose body
// does not fit is answered 503. Bodies of at most kAlwaysFits bytes (a login form) are
// counted but always fit, so that connections holding large bodies cannot keep customers
// from logging in; the connection cap bounds what they hold. Refusals are logged once per
// burst, then counted.
//
// Freed bodies go back to the system: large blocks freed by one thread stay in its malloc
// arena otherwise, so once bodies were given back the arenas are trimmed, when nothing is
// held any more or at most once a second while bodies keep coming and going.
//
// Any thread.
class TBodyBudget {
 public:
  static constexpr size_t kAlwaysFits = 16 * 1024;

  TBodyBudget(size_t limit, std::chrono::milliseconds refusalBurst);

  // Takes bytes from the budget; false (and logged) when they do not fit.
  bool Take(size_t bytes, const std::string& client);
  void Give(size_t bytes);

  size_t Limit() const { return limit_; }
  size_t Held() const;
  uint64_t Refused() const;
  uint64_t Trims() const;

 private:
  void Trim();

  const size_t limit_;
  mutable std::mutex lock_;
  size_t held_ = 0;
  size_t givenSinceTrim_ = 0;
  std::chrono::steady_clock::time_point lastTrim_{};
  uint64_t refused_ = 0;
  uint64_t trims_ = 0;
  TLogBursts refusals_;
};

// Bytes taken from a budget for one request, given back when it ends.
class TBodyReservation {
 public:
  TBodyReservation() = default;
  ~TBodyReservation() { Release(); }
  TBodyReservation(const TBodyReservation&) = delete;
  TBodyReservation& operator=(const TBodyReservation&) = delete;

  bool Take(TBodyBudget& budget, size_t bytes, const std::string& client);
  void Release();
  bool Taken() const { return budget_ != nullptr; }

 private:
  TBodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace qw
