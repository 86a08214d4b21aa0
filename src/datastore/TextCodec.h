#pragma once

#include <string>
#include <string_view>

namespace qw {

// Text inside the program is single-byte Windows-1252; the database backends speak UTF-8
// (SQLite) or UTF-16 (ODBC wide calls). These convert at that boundary only.
//
// The five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to
// the C1 controls of the same number, so every byte string survives a round trip. A
// character that Windows-1252 cannot hold becomes '?'; so does each byte of a malformed
// UTF-8 sequence or an unpaired UTF-16 surrogate.
std::string Cp1252ToUtf8(std::string_view text);
std::string Utf8ToCp1252(std::string_view text);
std::u16string Cp1252ToUtf16(std::string_view text);
std::string Utf16ToCp1252(std::u16string_view text);

}  // namespace qw
