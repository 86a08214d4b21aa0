#include "CommonQuaywise/SecretMask.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr auto Upper = ascii::UpperCase;

bool IsPayloadName(const std::string& upperName) {
  return upperName == "FILEDATA" || upperName == "IMAGEDATA";
}

void AppendMaskedLine(std::string& out, std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    out += line;
    return;
  }
  std::string name = Upper(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  out += line.substr(0, eq + 1);
  if (name.find("PASSWORD") != std::string::npos) {
    if (!value.empty()) out += "*****";
  } else if (IsPayloadName(name)) {
    out += "[" + std::to_string(value.size()) + " bytes]";
  } else {
    out += value;
  }
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    AppendMaskedLine(out, text.substr(pos, end - pos));
    size_t next = end;
    while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
    out += text.substr(end, next - end);
    pos = next;
  }
  return out;
}

}  // namespace qw
