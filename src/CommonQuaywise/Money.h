#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qw {

// An amount of money (balance, price, cost, credit) in ten-thousandths, as the database
// columns keep it. Arithmetic is exact; rounding happens only where a value is made from
// a double or scaled by a rate.
class Money {
 public:
  static constexpr int64_t kScale = 10000;

  constexpr Money() = default;
  static constexpr Money FromUnits(int64_t tenThousandths) { return Money(tenThousandths); }
  static Money FromDouble(double value) {
    return Money(static_cast<int64_t>(std::llround(value * kScale)));
  }
  static constexpr Money FromCents(int64_t cents) { return Money(cents * (kScale / 100)); }

  constexpr int64_t Units() const { return units_; }
  double ToDouble() const { return static_cast<double>(units_) / kScale; }
  // Whole cents, rounded half away from zero (the amounts that travel in messages).
  int64_t ToCents() const {
    int64_t q = units_ / 100, r = units_ % 100;
    if (r >= 50)
      ++q;
    else if (r <= -50)
      --q;
    return q;
  }
  // "-12.3400": always "." and exactly four decimals (SQL literals, files).
  std::string ToFixed4() const {
    uint64_t a = units_ < 0 ? 0 - static_cast<uint64_t>(units_) : static_cast<uint64_t>(units_);
    std::string frac = std::to_string(a % kScale);
    return (units_ < 0 ? "-" : "") + std::to_string(a / kScale) + "." +
           std::string(4 - frac.size(), '0') + frac;
  }
  // Scales by a factor (a rate, a fraction of an hour), rounding to the nearest unit.
  Money Scaled(double factor) const {
    return Money(static_cast<int64_t>(std::llround(static_cast<double>(units_) * factor)));
  }

  constexpr Money operator+(Money o) const { return Money(units_ + o.units_); }
  constexpr Money operator-(Money o) const { return Money(units_ - o.units_); }
  constexpr Money operator-() const { return Money(-units_); }
  constexpr Money& operator+=(Money o) {
    units_ += o.units_;
    return *this;
  }
  constexpr Money& operator-=(Money o) {
    units_ -= o.units_;
    return *this;
  }
  constexpr Money operator*(int64_t n) const { return Money(units_ * n); }
  constexpr auto operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(int64_t units) : units_(units) {}
  int64_t units_ = 0;
};

}  // namespace qw
