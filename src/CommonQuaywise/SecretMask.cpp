#include "CommonQuaywise/SecretMask.h"

#include "platform/AsciiText.h"

namespace qw {

namespace {

bool IsPayloadName(std::string_view name) {
  return ascii::EqualsIgnoreCase(name, "FILEDATA") || ascii::EqualsIgnoreCase(name, "IMAGEDATA");
}

void AppendMaskedLine(std::string& out, std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    out += line;
    return;
  }
  const std::string_view name = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 1);
  out += line.substr(0, eq + 1);
  if (ascii::FindIgnoreCase(name, "PASSWORD") != std::string_view::npos) {
    if (!value.empty()) out += "*****";
  } else if (IsPayloadName(name)) {
    out += '[';
    out += std::to_string(value.size());
    out += " bytes]";
  } else {
    out += value;
  }
}

bool IsBreak(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

// One pass over the text, the names compared in place: a trace of millions of lines costs
// its bytes, not a string per line.
std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* const p = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    size_t end = pos;
    while (end < n && !IsBreak(p[end])) ++end;
    AppendMaskedLine(out, text.substr(pos, end - pos));
    size_t next = end;
    while (next < n && IsBreak(p[next])) ++next;
    out.append(p + end, next - end);
    pos = next;
  }
  return out;
}

}  // namespace qw
