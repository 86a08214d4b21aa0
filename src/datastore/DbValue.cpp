#include "datastore/DbValue.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qw {

namespace {

bool ParseDouble(const std::string& text, double& out) {
  const char* begin = text.c_str();
  while (*begin == ' ') ++begin;
  if (!*begin) return false;
  char* end = nullptr;
  out = std::strtod(begin, &end);
  while (end && *end == ' ') ++end;
  return end && *end == '\0' && std::isfinite(out);
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:NN:SS[.fff]" (what a date-time column reads as text).
bool ParseIsoDateTime(const std::string& text, TDateTime& out) {
  CivilDateTime c;
  int n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &c.year, &c.month, &c.day, &n) != 3) return false;
  c.hour = c.minute = c.second = 0;
  if (text.size() > static_cast<size_t>(n)) {
    double sec = 0;
    if (std::sscanf(text.c_str() + n, " %2d:%2d:%lf", &c.hour, &c.minute, &sec) != 3) return false;
    c.second = static_cast<int>(sec);
    c.millisecond = static_cast<int>(std::lround((sec - c.second) * 1000)) % 1000;
  }
  return TryEncodeDateTime(c, out);
}

}  // namespace

std::string PlainNumberText(double value) {
  std::string s = fmt::format("{}", value);
  if (s.find_first_of("eE") == std::string::npos || !std::isfinite(value) ||
      std::fabs(value) >= 1e21)
    return s;
  s = fmt::format("{:.20f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string ExceptionClassName(const std::exception& e) {
  if (dynamic_cast<const EDatabaseError*>(&e)) return "EDatabaseError";
  if (dynamic_cast<const std::system_error*>(&e)) return "EOSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "EConvertError";
  return "Exception";
}

int64_t TDbValue::AsInteger() const {
  switch (kind_) {
    case Kind::Null:
      return 0;
    case Kind::Integer:
    case Kind::Boolean:
      return int_;
    case Kind::Double:
    case Kind::DateTime:
      return std::isfinite(double_) ? std::llround(double_) : 0;
    case Kind::Text: {
      double d = 0;
      return ParseDouble(text_, d) ? std::llround(d) : 0;
    }
  }
  return 0;
}

double TDbValue::AsFloat() const {
  switch (kind_) {
    case Kind::Null:
      return 0;
    case Kind::Integer:
    case Kind::Boolean:
      return static_cast<double>(int_);
    case Kind::Double:
    case Kind::DateTime:
      return double_;
    case Kind::Text: {
      double d = 0;
      return ParseDouble(text_, d) ? d : 0;
    }
  }
  return 0;
}

TDateTime TDbValue::AsDateTime() const {
  if (kind_ == Kind::Text) {
    TDateTime t = 0;
    if (ParseIsoDateTime(text_, t)) return t;
  }
  return AsFloat();
}

std::string TDbValue::AsString() const {
  switch (kind_) {
    case Kind::Null:
      return {};
    case Kind::Integer:
      return std::to_string(int_);
    case Kind::Boolean:
      return int_ ? "True" : "False";
    case Kind::Double:
    case Kind::DateTime:
      return PlainNumberText(double_);
    case Kind::Text:
      return text_;
  }
  return {};
}

bool TDbValue::AsBoolean() const {
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Text: {
      double d = 0;
      if (ParseDouble(text_, d)) return d != 0;
      return !SameFieldName(text_, "false");
    }
    default:
      return AsFloat() != 0;
  }
}

bool TDbValue::operator==(const TDbValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Integer:
    case Kind::Boolean:
      return int_ == o.int_;
    case Kind::Double:
    case Kind::DateTime:
      return double_ == o.double_;
    case Kind::Text:
      return text_ == o.text_;
  }
  return false;
}

bool SameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void TDbRecord::Set(std::string_view name, TDbValue value) {
  for (auto& [n, v] : fields_) {
    if (SameFieldName(n, name)) {
      v = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

const TDbValue* TDbRecord::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (SameFieldName(n, name)) return &v;
  return nullptr;
}

const TDbValue& TDbRecord::FieldByName(std::string_view name) const {
  if (const TDbValue* v = Find(name)) return *v;
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

int TDbResult::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (SameFieldName(columns[i], name)) return static_cast<int>(i);
  return -1;
}

}  // namespace qw
