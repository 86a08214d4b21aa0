#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers for single-byte (Windows-1252) text that must behave the same on
// every machine: case folding touches only the ASCII letters and never the locale, and
// numbers are read strictly.
namespace qw::ascii {

constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Byte classes of the C locale, whatever locale the process runs under: a byte from 0x80 up
// is never a letter, digit or blank here.
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool IsAlpha(char c) {
  return IsUpper(c) || IsLower(c);
}
constexpr bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}
// Blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as two upper-case hexadecimal digits, appended to out.
void AppendHexByte(std::string& out, unsigned char byte);

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Position of the first occurrence of needle in haystack at or after from, ignoring case,
// or npos.
size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, size_t from = 0);

// The lines of a text: split at CR LF, and also at a lone LF or CR, which hand-edited
// files may hold. A final line break adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text);
// The fields of a table row separated by blanks and tabs (as /proc tables are).
std::vector<std::string_view> SplitBlankFields(std::string_view line);

// The text without its CR and LF characters (what goes into a name=value line, an ini
// value or a unit file key must stay on its line).
std::string WithoutLineBreaks(std::string_view text);

// Without the control characters and blanks (bytes up to 0x20) at both ends.
std::string_view Trim(std::string_view text);

// Decimal integers: an optional "+" or "-", then one or more digits, nothing else (no
// blanks, no hexadecimal). Out of range is no number.
std::optional<int32_t> ParseInt32(std::string_view text);
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace qw::ascii
