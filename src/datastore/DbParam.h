#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "datastore/DbValue.h"
#include "platform/DateTime.h"

namespace qw {

// A value for one `?` of a statement. It travels beside the text and is bound by the
// connection, so no value can change what the statement means and no escaping is needed.
// Identifiers and the dialect's functions stay in the text.
//
// Kinds and how every database kind stores them (the same as the literal helpers did):
//  - Null.
//  - Integer: whole numbers and flags (true 1, false 0).
//  - Float: a number with a fraction that is not money; NaN and infinities are refused
//    when bound.
//  - Money: exactly four decimals (the fixed-point Money), so what is stored is what the
//    program means.
//  - Text: Windows-1252, converted by the connection to what its backend speaks; every
//    byte value but NUL is stored and read back unchanged. A text with a NUL is refused
//    (EDatabaseError, nothing run): the MySQL driver cuts a bound text at its first NUL
//    and SQLite compares text only up to it, so "ada\0x" would find "ada".
//  - Date (the day, time of day dropped) and DateTime (whole seconds, milliseconds
//    dropped): day counts on the embedded database, date-time values on the servers.
//
// A double does not convert by itself, because a TDateTime is a double too: say Float()
// or DateTime().
class TDbParam {
 public:
  enum class Kind { Null, Integer, Float, Money, Text, Date, DateTime };

  TDbParam() = default;
  TDbParam(std::nullptr_t) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) TDbParam(I value)
      : kind_(Kind::Integer), int_(static_cast<int64_t>(value)) {}
  template <std::same_as<bool> B>
  TDbParam(B value) : kind_(Kind::Integer), int_(value ? 1 : 0) {}
  TDbParam(Money value) : kind_(Kind::Money), int_(value.Units()) {}
  TDbParam(std::string value) : kind_(Kind::Text), text_(std::move(value)) {}
  TDbParam(std::string_view value) : kind_(Kind::Text), text_(value) {}
  TDbParam(const char* value) : kind_(value ? Kind::Text : Kind::Null), text_(value ? value : "") {}
  TDbParam(double) = delete;
  TDbParam(float) = delete;

  static TDbParam Float(double value);
  static TDbParam Date(TDateTime value);
  static TDbParam DateTime(TDateTime value);
  // The value of a field as the literal helpers would have written it (a double as Float,
  // a date-time as DateTime, a flag as Integer).
  static TDbParam FromValue(const TDbValue& value);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  int64_t AsInteger() const { return int_; }
  double AsFloat() const { return double_; }
  // The Float as it is bound: raises EDatabaseError for a NaN or an infinity.
  double BoundFloat() const;
  Money AsMoney() const { return Money::FromUnits(int_); }
  const std::string& AsText() const { return text_; }
  // The Text as it is bound: raises EDatabaseError when it holds a NUL.
  const std::string& BoundText() const;
  // Date and DateTime: the civil time that is stored (milliseconds dropped; for a Date
  // the time of day too), and the same as a day count. Raise EDatabaseError for a value
  // that is no date.
  CivilDateTime Civil() const;
  TDateTime StoredDateTime() const;

  bool operator==(const TDbParam&) const = default;

 private:
  Kind kind_ = Kind::Null;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
};

// The values of a statement, in the order of its `?`.
using TDbParams = std::vector<TDbParam>;

// Counters of the prepared statements a connection keeps (TDbConnection).
struct TStatementCacheInfo {
  size_t size = 0;       // statements kept now
  size_t capacity = 0;   // the most kept; the least recently used goes beyond it
  int64_t prepares = 0;  // statements prepared since the connection opened
  int64_t reuses = 0;    // runs that found their statement kept
};

}  // namespace qw
