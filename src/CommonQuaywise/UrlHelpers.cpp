#include "CommonQuaywise/UrlHelpers.h"

#include "CommonQuaywise/CommonUtils.h"
#include "platform/AsciiText.h"

namespace qw {

std::string URLEncode(std::string_view text, bool plusForBlank) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (ascii::IsAlnum(c)) {
      out += c;
    } else if (c == ' ' && plusForBlank) {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      ascii::AppendHexByte(out, b);
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      int hi = i + 1 < text.size() ? ascii::HexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? ascii::HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) throw EUrlDecodeError(std::string(text));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string GetUrlParam(std::string_view name, std::string_view query) {
  const std::string key = "&" + UpperCase(name) + "=";
  const std::string text = "&" + std::string(query);
  const size_t at = UpperCase(text).find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  const size_t end = text.find('&', start);
  std::string value = end == std::string::npos
                          ? text.substr(start)
                          : Trim(std::string_view(text).substr(start, end - start));
  return UrlDecode(value);
}

}  // namespace qw
