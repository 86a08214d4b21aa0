#pragma once

#include <string>
#include <string_view>

// Windows-1252, the program's text inside, to and from UTF-8 for the peers that speak it
// (mail on the wire, SOAP). The five bytes that Windows-1252 leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the C1 code points of the same value, so every byte has a
// code point and back. A character that Windows-1252 cannot hold becomes '?'; so does each
// byte of a malformed UTF-8 sequence.
namespace qw::cp1252 {

std::string ToUtf8(std::string_view text);
std::string FromUtf8(std::string_view text);

}  // namespace qw::cp1252
