#include "CommonQuaywise/EnStringList.h"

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

std::string TEnStringList::Text() const {
  std::string out;
  size_t size = 0;
  for (const auto& line : lines_) size += line.size() + 2;
  out.reserve(size);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

void TEnStringList::SetText(std::string_view text) {
  lines_.clear();
  for (std::string_view line : ascii::SplitLines(text)) lines_.emplace_back(line);
}

void TEnStringList::Add(std::string_view line) {
  lines_.push_back(WithoutLineBreaks(line));
}

void TEnStringList::Add(std::string_view name, std::string_view value) {
  std::string line = WithoutLineBreaks(name);
  line += '=';
  line += WithoutLineBreaks(value);
  lines_.push_back(std::move(line));
}

void TEnStringList::Append(const TEnStringList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

std::string TEnStringList::Names(int index) const {
  const std::string& line = lines_.at(index);
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TEnStringList::ValueFromIndex(int index) const {
  const std::string& line = lines_.at(index);
  size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int TEnStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = lines_[i];
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && ascii::EqualsIgnoreCase(line.substr(0, eq), name))
      return static_cast<int>(i);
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
  std::string& line = lines_[i];
  line.erase(line.find('=') + 1);
  line += WithoutLineBreaks(value);
}

bool TEnStringList::FieldExists(std::string_view name) const {
  // name + "=" can only span two lines of Text() when the name itself holds a line break;
  // otherwise looking line by line gives the same answer without building the text.
  if (name.find_first_of("\r\n") != std::string_view::npos) return DataFieldExists(Text(), name);
  std::string pattern(name);
  pattern += '=';
  for (const auto& line : lines_)
    if (ascii::FindIgnoreCase(line, pattern) != std::string_view::npos) return true;
  return false;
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
