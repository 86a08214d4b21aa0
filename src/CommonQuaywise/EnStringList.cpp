#include "CommonQuaywise/EnStringList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  count_ = 0;
  marks_.clear();
}

// A line ends at its first CR or LF. Short lines, the common case, are walked byte by
// byte; past kWalked bytes memchr looks for each break a window at a time: faster than
// find_first_of's test of every byte against a set, and a memchr for LF over the whole
// rest would rescan a text broken by lone CRs once for each of its lines.
size_t TEnStringList::LineEnd(size_t pos) const {
  constexpr size_t kWalked = 32, kWindow = 256;
  const char* const text = text_.data();
  const size_t size = text_.size();
  for (const size_t walked = std::min(size, pos + kWalked); pos < walked; ++pos)
    if (text[pos] == '\r' || text[pos] == '\n') return pos;
  for (size_t at = pos; at < size; at += kWindow) {
    const size_t window = std::min(kWindow, size - at);
    const auto* lf = static_cast<const char*>(std::memchr(text + at, '\n', window));
    const size_t beforeLf = lf ? static_cast<size_t>(lf - (text + at)) : window;
    if (const auto* cr = static_cast<const char*>(std::memchr(text + at, '\r', beforeLf)))
      return static_cast<size_t>(cr - text);
    if (lf) return static_cast<size_t>(lf - text);
  }
  return size;
}

// A line holds no CR or LF, so what ends it is its line break: LF, CR or CR LF.
size_t TEnStringList::NextLineStart(size_t end) const {
  if (end >= text_.size()) return text_.size();
  if (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') return end + 2;
  return end + 1;
}

size_t TEnStringList::LineStart(size_t index) const {
  size_t pos = marks_[index / kIndexStride];
  for (size_t k = index % kIndexStride; k > 0; --k) pos = NextLineStart(LineEnd(pos));
  return pos;
}

size_t TEnStringList::LineIndexAt(size_t start) const {
  const auto mark = std::upper_bound(marks_.begin(), marks_.end(), start) - 1;
  size_t index = static_cast<size_t>(mark - marks_.begin()) * kIndexStride;
  for (size_t pos = *mark; pos < start; ++index) pos = NextLineStart(LineEnd(pos));
  return index;
}

std::string_view TEnStringList::operator[](int index) const {
  if (index < 0 || static_cast<size_t>(index) >= count_)
    throw std::out_of_range("TEnStringList: line " + std::to_string(index));
  const size_t start = LineStart(static_cast<size_t>(index));
  return std::string_view(text_).substr(start, LineEnd(start) - start);
}

std::vector<std::string> TEnStringList::Lines() const {
  std::vector<std::string> out;
  out.reserve(count_);
  ForEachLine([&](size_t, std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  return out;
}

std::string TEnStringList::Text() const {
  std::string out;
  out.reserve(text_.size() + count_);
  ForEachLine([&](size_t i, std::string_view line) {
    if (i > 0) out += "\r\n";
    out += line;
    return true;
  });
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

// Two passes, so the marks are allocated once at their exact size. A break is an LF, or a
// CR that no LF follows: the first pass counts LFs in one sweep and then the lone CRs.
void TEnStringList::IndexLines() {
  const char* const p = text_.data();
  const size_t n = text_.size();
  size_t breaks = static_cast<size_t>(std::count(p, p + n, '\n'));
  for (const char* cr = p; (cr = static_cast<const char*>(std::memchr(cr, '\r', p + n - cr))); ++cr)
    if (cr + 1 == p + n || cr[1] != '\n') ++breaks;
  const bool unterminated = n > 0 && p[n - 1] != '\r' && p[n - 1] != '\n';
  count_ = breaks + (unterminated ? 1 : 0);
  const size_t wanted = (count_ + kIndexStride - 1) / kIndexStride;
  marks_.clear();
  marks_.reserve(wanted);
  if (count_ > 0) marks_.push_back(0);
  size_t marksLeft = wanted > 0 ? wanted - 1 : 0;
  size_t toNextMark = kIndexStride;
  for (size_t i = 0; i < n && marksLeft > 0; ++i) {
    if (p[i] != '\n' && (p[i] != '\r' || (i + 1 < n && p[i + 1] == '\n'))) continue;
    if (--toNextMark > 0) continue;
    marks_.push_back(static_cast<uint32_t>(i + 1));
    toNextMark = kIndexStride;
    --marksLeft;
  }
}

void TEnStringList::AppendLine(std::string_view line) {
  if (text_.size() + line.size() + 4 > UINT32_MAX)
    throw std::length_error("TEnStringList: text above 4 GiB");
  // A last line that SetText left without its line break gets one first.
  if (count_ > 0 && !text_.ends_with('\n') && !text_.ends_with('\r')) text_ += "\r\n";
  if (count_ % kIndexStride == 0) marks_.push_back(static_cast<uint32_t>(text_.size()));
  text_ += line;
  text_ += "\r\n";
  ++count_;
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
  if (&other == this) {
    // Its lines would move and multiply under the walk.
    const TEnStringList copy(*this);
    Append(copy);
    return;
  }
  other.ForEachLine([this](size_t, std::string_view line) {
    AppendLine(line);
    return true;
  });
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

// Only a line holding "=" has a name, so the search leaps from one "=" to the next and
// counts lines only for a match: a body of millions of lines without one costs one scan.
int TEnStringList::IndexOfName(std::string_view name) const {
  const std::string_view text(text_);
  size_t lineStart = 0;  // a line start at or before the next "="
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', lineStart)) {
    // No "=" lies between lineStart and eq, so this is the first one of its line.
    size_t start = eq;
    while (start > lineStart && text[start - 1] != '\r' && text[start - 1] != '\n') --start;
    if (ascii::EqualsIgnoreCase(text.substr(start, eq - start), name))
      return static_cast<int>(LineIndexAt(start));
    lineStart = NextLineStart(LineEnd(eq));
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
  const size_t start = LineStart(static_cast<size_t>(i));
  const size_t valueStart = text_.find('=', start) + 1;
  const size_t valueEnd = LineEnd(start);
  std::string fresh = WithoutLineBreaks(value);
  const int64_t delta =
      static_cast<int64_t>(fresh.size()) - static_cast<int64_t>(valueEnd - valueStart);
  text_.replace(valueStart, valueEnd - valueStart, fresh);
  for (size_t k = static_cast<size_t>(i) / kIndexStride + 1; k < marks_.size(); ++k)
    marks_[k] = static_cast<uint32_t>(static_cast<int64_t>(marks_[k]) + delta);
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
