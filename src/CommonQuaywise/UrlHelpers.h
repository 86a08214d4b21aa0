#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qw {

// Raised by UrlDecode (and GetUrlParam) for a "%" that is neither "%%" nor followed by two
// hexadecimal digits.
class EUrlDecodeError : public std::runtime_error {
 public:
  explicit EUrlDecodeError(const std::string& text)
      : std::runtime_error("Invalid URL encoding: " + text) {}
};

// Letters A-Z, a-z and digits kept; a blank becomes "+" (plusForBlank) or "%20"; every
// other byte becomes "%" and two upper-case hexadecimal digits (".", "-", "_", "~" too).
std::string URLEncode(std::string_view text, bool plusForBlank);

// "+" a blank, "%" and two hexadecimal digits of either case the byte, "%%" a "%", every
// other character as it is.
std::string UrlDecode(std::string_view text);

// The decoded value of a parameter of a query text ("a=1&b=2"), the name compared without
// case; empty when absent. A value followed by another parameter is trimmed, the last one
// is not.
std::string GetUrlParam(std::string_view name, std::string_view query);

}  // namespace qw
