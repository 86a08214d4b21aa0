#include "datastore/DbValue.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/AsciiText.h"

namespace qw {

namespace {

// "YYYY-MM-DD", "YYYY-MM-DD HH:NN:SS[.fff]" (what a date-time column reads as text).
bool ParseIsoDateTime(std::string_view text, TDateTime& out) {
  size_t pos = 0;
  auto number = [&](size_t digits, int& value) {
    if (pos + digits > text.size()) return false;
    auto r = std::from_chars(text.data() + pos, text.data() + pos + digits, value);
    if (r.ec != std::errc() || r.ptr != text.data() + pos + digits) return false;
    pos += digits;
    return true;
  };
  auto separator = [&](char c) { return pos < text.size() && text[pos++] == c; };
  CivilDateTime c;
  c.hour = c.minute = c.second = 0;
  if (!number(4, c.year) || !separator('-') || !number(2, c.month) || !separator('-') ||
      !number(2, c.day))
    return false;
  if (pos < text.size()) {
    if (!separator(' ') || !number(2, c.hour) || !separator(':') || !number(2, c.minute) ||
        !separator(':') || !number(2, c.second))
      return false;
    if (pos < text.size()) {
      if (!separator('.')) return false;
      std::string_view fraction = text.substr(pos, 3);
      int ms = 0;
      if (!number(fraction.size(), ms)) return false;
      for (size_t i = fraction.size(); i < 3; ++i) ms *= 10;
      c.millisecond = ms;
    }
  }
  return TryEncodeDateTime(c, out);
}

}  // namespace

bool ParseSqlNumber(std::string_view text, double& out) {
  size_t b = text.find_first_not_of(' ');
  size_t e = text.find_last_not_of(' ');
  if (b == std::string_view::npos) return false;
  text = text.substr(b, e - b + 1);
  if (text.front() == '+') text.remove_prefix(1);
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out);
}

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
      return ParseSqlNumber(text_, d) ? std::llround(d) : 0;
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
      return ParseSqlNumber(text_, d) ? d : 0;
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
      if (ParseSqlNumber(text_, d)) return d != 0;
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
  return ascii::EqualsIgnoreCase(a, b);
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
