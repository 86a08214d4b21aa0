#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"

namespace qw {

// A failure reported by the database or by this layer. NativeError and SqlState carry the
// backend's diagnostics when it gave them (ODBC native error number and SQLSTATE, SQLite
// extended result code); they are 0 and empty otherwise.
class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message, long nativeError = 0,
                          std::string sqlState = {})
      : std::runtime_error(message), nativeError_(nativeError), sqlState_(std::move(sqlState)) {}
  long NativeError() const { return nativeError_; }
  const std::string& SqlState() const { return sqlState_; }

 private:
  long nativeError_;
  std::string sqlState_;
};

// The class name that log lines carry for a caught exception (" EDatabaseError:..." and
// the like).
std::string ExceptionClassName(const std::exception& e);

// A number as SQL and the database write it ("-12.5", "1e-7", blanks around), whatever
// the process locale; false for anything else.
bool ParseSqlNumber(std::string_view text, double& out);

// The shortest text that reads back as the same double, with "." and never an exponent
// below 1e21 (for SQL literals and AsString).
std::string PlainNumberText(double value);

// One value of a column: null, integer, double, text (Windows-1252), date-time or boolean.
// The As... readers convert between kinds the way the server's code expects of a field:
// null reads as 0, empty text, false.
class TDbValue {
 public:
  enum class Kind { Null, Integer, Double, Text, DateTime, Boolean };

  TDbValue() = default;
  TDbValue(std::nullptr_t) {}
  TDbValue(int v) : kind_(Kind::Integer), int_(v) {}
  TDbValue(int64_t v) : kind_(Kind::Integer), int_(v) {}
  TDbValue(double v) : kind_(Kind::Double), double_(v) {}
  TDbValue(Money v) : kind_(Kind::Double), double_(v.ToDouble()) {}
  TDbValue(bool v) : kind_(Kind::Boolean), int_(v ? 1 : 0) {}
  TDbValue(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}
  TDbValue(const char* v) : kind_(Kind::Text), text_(v) {}
  static TDbValue FromDateTime(TDateTime v) {
    TDbValue r;
    r.kind_ = Kind::DateTime;
    r.double_ = v;
    return r;
  }

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  int64_t AsInteger() const;  // doubles rounded to the nearest; text parsed, else 0
  double AsFloat() const;     // text parsed, else 0
  Money AsMoney() const { return Money::FromDouble(AsFloat()); }
  TDateTime AsDateTime() const;  // numbers are day counts; text "YYYY-MM-DD[ HH:NN:SS]"
  std::string AsString() const;  // numbers as PlainNumberText
  // The flag rule of the database module: any value other than 0 is true, and so is null
  // (a column added by an upgrade without a value).
  bool AsBoolean() const;

  bool operator==(const TDbValue& o) const;

 private:
  Kind kind_ = Kind::Null;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
};

// Column names compare without regard to case (ASCII), as every database kind does.
bool SameFieldName(std::string_view a, std::string_view b);

// Field names with values in order, looked up without regard to case: the row a caller
// fills for an insert (TdmDBCommon::InsertRecord).
class TDbRecord {
 public:
  // Sets the field, replacing a field of the same name.
  void Set(std::string_view name, TDbValue value);
  const TDbValue* Find(std::string_view name) const;
  // Raises EDatabaseError when there is no such field.
  const TDbValue& FieldByName(std::string_view name) const;
  const std::vector<std::pair<std::string, TDbValue>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, TDbValue>> fields_;
};

// The rows of one select, all read.
struct TDbResult {
  std::vector<std::string> columns;
  std::vector<std::vector<TDbValue>> rows;
  // Index of the column, -1 when absent.
  int ColumnIndex(std::string_view name) const;
};

}  // namespace qw
