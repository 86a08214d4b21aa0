#include "datastore/DbParam.h"

#include <cmath>
#include <stdexcept>

namespace qw {

TDbParam TDbParam::Float(double value) {
  TDbParam p;
  p.kind_ = Kind::Float;
  p.double_ = value;
  return p;
}

TDbParam TDbParam::Date(TDateTime value) {
  TDbParam p;
  p.kind_ = Kind::Date;
  p.double_ = value;
  return p;
}

TDbParam TDbParam::DateTime(TDateTime value) {
  TDbParam p;
  p.kind_ = Kind::DateTime;
  p.double_ = value;
  return p;
}

TDbParam TDbParam::FromValue(const TDbValue& value) {
  switch (value.GetKind()) {
    case TDbValue::Kind::Null:
      return TDbParam();
    case TDbValue::Kind::Integer:
    case TDbValue::Kind::Boolean:
      return TDbParam(value.AsInteger());
    case TDbValue::Kind::Double:
      return Float(value.AsFloat());
    case TDbValue::Kind::Text:
      return TDbParam(value.AsString());
    case TDbValue::Kind::DateTime:
      return DateTime(value.AsDateTime());
  }
  return TDbParam();
}

double TDbParam::BoundFloat() const {
  if (!std::isfinite(double_)) throw EDatabaseError("Invalid number for a statement");
  return double_;
}

const std::string& TDbParam::BoundText() const {
  if (text_.find('\0') != std::string::npos)
    throw EDatabaseError("A text value may not contain a NUL character");
  return text_;
}

CivilDateTime TDbParam::Civil() const {
  // Beyond year 9999 (and below year 1) no database kind has a date.
  if (!std::isfinite(double_) || double_ < -693593.0 || double_ >= 2958466.0)
    throw EDatabaseError("Invalid date for a statement");
  CivilDateTime c = DecodeDateTime(double_);
  c.millisecond = 0;
  if (kind_ == Kind::Date) c.hour = c.minute = c.second = 0;
  return c;
}

TDateTime TDbParam::StoredDateTime() const {
  try {
    return EncodeDateTime(Civil());
  } catch (const std::invalid_argument&) {
    throw EDatabaseError("Invalid date for a statement");
  }
}

}  // namespace qw
