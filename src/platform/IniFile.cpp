#include "platform/IniFile.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/AsciiText.h"
#include "platform/FileRead.h"
#include "platform/FileWrite.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

constexpr size_t npos = std::string::npos;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Case folding for names: ASCII and the Windows-1252 letters.
char FoldChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char>(c + 32);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<char>(c + 16);
  if (c == 0x9F) return static_cast<char>(0xFF);
  return ch;
}

std::string Fold(std::string_view s) {
  std::string out(Trim(s));
  for (char& c : out) c = FoldChar(c);
  return out;
}

using ascii::WithoutLineBreaks;

// The value part of a key line as the Windows profile functions return it.
std::string ValueOfLine(const std::string& text) {
  std::string_view v = Trim(std::string_view(text).substr(text.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Decimal within the signed range of bits, or hexadecimal of at most bits/4 digits taken
// as a two's-complement value (so "$FFFFFFFF" is -1 for 32 bits, as Windows programs read it).
bool ParseInteger(std::string_view text, int bits, int64_t& out) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '$') {
    hex = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  if (hex) {
    if (static_cast<int>(s.size()) > bits / 4) return false;
    for (char c : s) {
      int d = ascii::HexDigitValue(c);
      if (d < 0) return false;
      magnitude = magnitude << 4 | static_cast<uint64_t>(d);
    }
    int64_t value;
    if (bits == 64) {
      value = static_cast<int64_t>(magnitude);
    } else {
      uint64_t sign = uint64_t{1} << (bits - 1);
      value = magnitude & sign ? static_cast<int64_t>(magnitude) - static_cast<int64_t>(sign << 1)
                               : static_cast<int64_t>(magnitude);
    }
    // Negated as unsigned: "-0x8000000000000000" must not overflow.
    out = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(value)) : value;
    return true;
  }
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  std::string content;
  try {
    content = ReadWholeFile(fileName_);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;  // a file of defaults
    throw;
  }
  Parse(content);
}

TIniFile::Line TIniFile::MakeLine(std::string text, std::string eol) {
  Line line{std::move(text), std::move(eol), LineKind::Other, {}};
  std::string_view t = Trim(line.text);
  if (t.empty() || t.front() == ';') return line;
  if (t.front() == '[') {
    auto close = t.find(']');
    if (close != npos) {
      line.kind = LineKind::Section;
      line.name = Fold(t.substr(1, close - 1));
    }
    return line;
  }
  auto eq = t.find('=');
  if (eq != npos) {
    std::string name = Fold(t.substr(0, eq));
    if (!name.empty()) {
      line.kind = LineKind::Key;
      line.name = std::move(name);
    }
  }
  return line;
}

void TIniFile::Parse(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") {
    bom_ = std::string(content.substr(0, 3));
    content.remove_prefix(3);
  }
  bool eolSeen = false;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view text = content.substr(0, nl);
    std::string eol;
    if (nl == npos) {
      content = {};
    } else {
      eol = "\n";
      if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
        eol = "\r\n";
      }
      content.remove_prefix(nl + 1);
      if (!eolSeen) newLine_ = eol, eolSeen = true;
    }
    lines_.push_back(MakeLine(std::string(text), std::move(eol)));
  }
}

size_t TIniFile::FindSection(std::string_view section) const {
  std::string name = Fold(section);
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == LineKind::Section && lines_[i].name == name) return i;
  return npos;
}

size_t TIniFile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != LineKind::Section) ++i;
  return i;
}

size_t TIniFile::FindKey(std::string_view section, std::string_view key) const {
  size_t header = FindSection(section);
  if (header == npos) return npos;
  std::string name = Fold(key);
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i)
    if (lines_[i].kind == LineKind::Key && lines_[i].name == name) return i;
  return npos;
}

const std::string* TIniFile::FindValueText(std::string_view section, std::string_view key) const {
  size_t i = FindKey(section, key);
  return i == npos ? nullptr : &lines_[i].text;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != npos;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != npos;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names, folded;
  for (const Line& line : lines_) {
    if (line.kind != LineKind::Section) continue;
    if (std::find(folded.begin(), folded.end(), line.name) != folded.end()) continue;
    folded.push_back(line.name);
    std::string_view t = Trim(line.text);
    names.emplace_back(Trim(t.substr(1, t.find(']') - 1)));
  }
  return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names, folded;
  size_t header = FindSection(section);
  if (header == npos) return names;
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    const Line& line = lines_[i];
    if (line.kind != LineKind::Key) continue;
    if (std::find(folded.begin(), folded.end(), line.name) != folded.end()) continue;
    folded.push_back(line.name);
    std::string_view t = Trim(line.text);
    names.emplace_back(Trim(t.substr(0, t.find('='))));
  }
  return names;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::string* text = FindValueText(section, key);
  return text ? ValueOfLine(*text) : def;
}

bool TIniFile::TryParseInteger(std::string_view text, int64_t& out) {
  return ParseInteger(text, 64, out);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string* text = FindValueText(section, key);
  int64_t value;
  if (!text || !ParseInteger(ValueOfLine(*text), 32, value)) return def;
  return static_cast<int32_t>(value);
}

int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key, int64_t def) const {
  const std::string* text = FindValueText(section, key);
  int64_t value;
  if (!text || !ParseInteger(ValueOfLine(*text), 64, value)) return def;
  return value;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double def,
                           const TFormatSettings& fs) const {
  const std::string* text = FindValueText(section, key);
  double value;
  if (!text || !TryStrToFloat(ValueOfLine(*text), value, fs)) return def;
  return value;
}

TDateTime TIniFile::ReadDateTime(std::string_view section, std::string_view key, TDateTime def,
                                 const TFormatSettings& fs) const {
  const std::string* text = FindValueText(section, key);
  TDateTime value;
  if (!text || !TryStrToDateTime(ValueOfLine(*text), value, fs)) return def;
  return value;
}

TDateTime TIniFile::ReadDate(std::string_view section, std::string_view key, TDateTime def,
                             const TFormatSettings& fs) const {
  const std::string* text = FindValueText(section, key);
  TDateTime value;
  if (!text || !TryStrToDate(ValueOfLine(*text), value, fs)) return def;
  return value;
}

TDateTime TIniFile::ReadTime(std::string_view section, std::string_view key, TDateTime def,
                             const TFormatSettings& fs) const {
  const std::string* text = FindValueText(section, key);
  TDateTime value;
  if (!text || !TryStrToTime(ValueOfLine(*text), value, fs)) return def;
  return value;
}

void TIniFile::InsertLine(size_t at, std::string text) {
  if (at > 0 && lines_[at - 1].eol.empty()) lines_[at - 1].eol = newLine_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                MakeLine(std::move(text), newLine_));
  modified_ = true;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string cleanKey(Trim(WithoutLineBreaks(key)));
  std::string cleanValue = WithoutLineBreaks(value);
  size_t i = FindKey(section, cleanKey);
  if (i != npos) {
    Line& line = lines_[i];
    std::string_view t = Trim(line.text);
    std::string text = std::string(Trim(t.substr(0, t.find('=')))) + "=" + cleanValue;
    // A value that reads the same keeps its line as it was, spacing and quotes included.
    if (ValueOfLine(line.text) == ValueOfLine(text)) return;
    line.text = std::move(text);
    modified_ = true;
    return;
  }
  size_t header = FindSection(section);
  if (header != npos) {
    size_t end = SectionEnd(header);
    size_t at = header + 1;
    for (size_t k = header + 1; k < end; ++k)
      if (lines_[k].kind == LineKind::Key) at = k + 1;
    InsertLine(at, cleanKey + "=" + cleanValue);
    return;
  }
  if (!lines_.empty() && !Trim(lines_.back().text).empty()) InsertLine(lines_.size(), "");
  InsertLine(lines_.size(), "[" + std::string(Trim(WithoutLineBreaks(section))) + "]");
  InsertLine(lines_.size(), cleanKey + "=" + cleanValue);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::WriteFloat(std::string_view section, std::string_view key, double value,
                          const TFormatSettings& fs) {
  WriteString(section, key, FloatToStr(value, fs));
}

void TIniFile::WriteDateTime(std::string_view section, std::string_view key, TDateTime value,
                             const TFormatSettings& fs) {
  WriteString(section, key, DateTimeToStr(value, fs));
}

void TIniFile::WriteDate(std::string_view section, std::string_view key, TDateTime value,
                         const TFormatSettings& fs) {
  WriteString(section, key, DateToStr(value, fs));
}

void TIniFile::WriteTime(std::string_view section, std::string_view key, TDateTime value,
                         const TFormatSettings& fs) {
  WriteString(section, key, TimeToStr(value, fs));
}

void TIniFile::EraseSection(std::string_view section) {
  size_t header = FindSection(section);
  if (header == npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header),
               lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  modified_ = true;
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  size_t header = FindSection(section);
  if (header == npos) return;
  std::string name = Fold(key);
  size_t end = SectionEnd(header);
  for (size_t i = end; i-- > header + 1;) {
    if (lines_[i].kind == LineKind::Key && lines_[i].name == name) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      modified_ = true;
    }
  }
}

std::string TIniFile::Text() const {
  std::string out = bom_;
  for (const Line& line : lines_) out += line.text + line.eol;
  return out;
}

void TIniFile::UpdateFile() {
  if (!modified_) return;
  WriteFileAtomically(fileName_, Text(), 0600);
  modified_ = false;
}

}  // namespace qw
