#include "CommonQuaywise/EnStringList.h"

#include <cstdint>
#include <stdexcept>

#include "platform/AsciiText.h"

namespace qw {

namespace {

using ascii::WithoutLineBreaks;

bool IsTrueText(std::string_view value) {
  return value == "1" || ascii::EqualsIgnoreCase(value, "TRUE");
}

}  // namespace

TEnStringList::TEnStringList(std::string_view text) {
  SetText(text);
}

void TEnStringList::Clear() {
  text_.clear();
  ends_.clear();
}

std::string_view TEnStringList::operator[](int index) const {
  if (index < 0 || static_cast<size_t>(index) >= ends_.size())
    throw std::out_of_range("TEnStringList: line " + std::to_string(index));
  std::string_view line =
      std::string_view(text_).substr(LineStart(index), ends_[index] - LineStart(index));
  // A line holds no CR or LF, so what ends it is its line break: LF, CR or CR LF.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string> TEnStringList::Lines() const {
  std::vector<std::string> out;
  out.reserve(ends_.size());
  for (int i = 0; i < Count(); ++i) out.emplace_back((*this)[i]);
  return out;
}

std::string TEnStringList::Text() const {
  std::string out;
  out.reserve(text_.size() + ends_.size());
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) out += "\r\n";
    out += (*this)[i];
  }
  return out;
}

void TEnStringList::SetText(std::string_view text) {
  AdoptText(std::string(text));
}

void TEnStringList::AdoptText(std::string text) {
  if (text.size() > UINT32_MAX - 2) throw std::length_error("TEnStringList: text above 4 GiB");
  text_ = std::move(text);
  IndexLines();
}

// Two passes, so the offsets are allocated once at their exact size.
void TEnStringList::IndexLines() {
  ends_.clear();
  const char* p = text_.data();
  const size_t n = text_.size();
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n' || (p[i] == '\r' && (i + 1 >= n || p[i + 1] != '\n'))) ++count;
  }
  const bool unterminated = n > 0 && p[n - 1] != '\r' && p[n - 1] != '\n';
  ends_.reserve(count + (unterminated ? 1 : 0));
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n' || (p[i] == '\r' && (i + 1 >= n || p[i + 1] != '\n')))
      ends_.push_back(static_cast<uint32_t>(i + 1));
  }
  if (unterminated) ends_.push_back(static_cast<uint32_t>(n));
}

void TEnStringList::AppendLine(std::string_view line) {
  if (text_.size() + line.size() + 4 > UINT32_MAX)
    throw std::length_error("TEnStringList: text above 4 GiB");
  // A last line that SetText left without its line break gets one first.
  if (!ends_.empty() && ends_.back() == text_.size() && !text_.ends_with('\n') &&
      !text_.ends_with('\r')) {
    text_ += "\r\n";
    ends_.back() += 2;
  }
  text_ += line;
  text_ += "\r\n";
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

void TEnStringList::Add(std::string_view line) {
  AppendLine(WithoutLineBreaks(line));
}

void TEnStringList::Add(std::string_view name, std::string_view value) {
  std::string line = WithoutLineBreaks(name);
  line += '=';
  line += WithoutLineBreaks(value);
  AppendLine(line);
}

void TEnStringList::Append(const TEnStringList& other) {
  for (int i = 0; i < other.Count(); ++i) AppendLine(other[i]);
}

std::string TEnStringList::Names(int index) const {
  std::string_view line = (*this)[index];
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : std::string(line.substr(0, eq));
}

std::string TEnStringList::ValueFromIndex(int index) const {
  std::string_view line = (*this)[index];
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : std::string(line.substr(eq + 1));
}

int TEnStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string_view line = (*this)[i];
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && ascii::EqualsIgnoreCase(line.substr(0, eq), name)) return i;
  }
  return -1;
}

std::string TEnStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TEnStringList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (i < 0) {
    Add(name, value);
    return;
  }
  std::string_view old = (*this)[i];
  const size_t start = LineStart(i);
  const size_t valueStart = start + old.find('=') + 1;
  const size_t valueEnd = start + old.size();
  std::string fresh = WithoutLineBreaks(value);
  text_.replace(valueStart, valueEnd - valueStart, fresh);
  const int64_t delta =
      static_cast<int64_t>(fresh.size()) - static_cast<int64_t>(valueEnd - valueStart);
  for (size_t k = static_cast<size_t>(i); k < ends_.size(); ++k)
    ends_[k] = static_cast<uint32_t>(static_cast<int64_t>(ends_[k]) + delta);
}

bool TEnStringList::FieldExists(std::string_view name) const {
  // name + "=" can only span two lines of Text() when the name itself holds a line break.
  if (name.find_first_of("\r\n") != std::string_view::npos) return DataFieldExists(Text(), name);
  // No line break in the pattern, so a match in the source text is a match in a line.
  return DataFieldExists(text_, name);
}

int32_t TEnStringList::IntValue(std::string_view name, bool allowDefault, int32_t def) const {
  if (auto v = ascii::ParseInt32(Values(name))) return *v;
  if (allowDefault) return def;
  throw EFieldMissing();
}

std::string TEnStringList::StringValue(std::string_view name, bool allowDefault,
                                       std::string_view def) const {
  if (!FieldExists(name)) {
    if (allowDefault) return std::string(def);
    throw EFieldMissing();
  }
  return Values(name);
}

bool TEnStringList::BooleanValue(std::string_view name, bool allowDefault, bool def) const {
  if (!FieldExists(name)) {
    if (allowDefault) return def;
    throw EFieldMissing();
  }
  return IsTrueText(Values(name));
}

bool TEnStringList::DataFieldExists(std::string_view text, std::string_view name) {
  std::string pattern(name);
  pattern += '=';
  return ascii::FindIgnoreCase(text, pattern) != std::string_view::npos;
}

int32_t TEnStringList::IntValueFromString(std::string_view text, std::string_view name,
                                          bool allowDefault, int32_t def) {
  return TEnStringList(text).IntValue(name, allowDefault, def);
}

std::string TEnStringList::StringValueFromString(std::string_view text, std::string_view name,
                                                 bool allowDefault, std::string_view def) {
  return TEnStringList(text).StringValue(name, allowDefault, def);
}

bool TEnStringList::BooleanValueFromString(std::string_view text, std::string_view name,
                                           bool allowDefault, bool def) {
  return TEnStringList(text).BooleanValue(name, allowDefault, def);
}

}  // namespace qw
