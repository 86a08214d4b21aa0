#include "portal/CgiOutput.h"

#include <algorithm>

#include "platform/AsciiText.h"
#include "portal/HttpRequest.h"

namespace qw {

namespace {

constexpr std::string_view kEntityNames[] = {"Allow",
                                             "Content-Base",
                                             "Content-Encoding",
                                             "Content-Language",
                                             "Content-Location",
                                             "Content-MD5",
                                             "Content-Range",
                                             "Content-Type",
                                             "ETag",
                                             "Expires",
                                             "Accept-Ranges",
                                             "Content-Disposition",
                                             "Set-Cookie"};

}  // namespace

int CgiStatusCode(std::string_view status) {
  std::string_view word = status.substr(0, status.find(' '));
  if (word.size() != 3 || !std::all_of(word.begin(), word.end(), ascii::IsDigit)) return 0;
  int code = (word[0] - '0') * 100 + (word[1] - '0') * 10 + (word[2] - '0');
  return code >= 100 && code <= 599 ? code : 0;
}

TCgiOutput ParseCgiOutput(std::string_view output) {
  TCgiOutput out;
  std::string declaredLength;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t lf = output.find('\n', pos);
    if (lf == std::string_view::npos) return out;  // the head never ended
    std::string_view line = output.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) {
      out.HeadersEnded = true;
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimHeaderBlanks(line.substr(0, colon));
    std::string_view value = TrimHeaderBlanks(line.substr(colon + 1));
    if (ascii::EqualsIgnoreCase(name, "Status")) {
      out.Status = std::string(value);
      out.Unsafe |= !IsSafeHeaderValue(value);
    } else if (ascii::EqualsIgnoreCase(name, "Location")) {
      out.Location = std::string(value);
      out.Unsafe |= !IsSafeHeaderValue(value);
    } else if (ascii::EqualsIgnoreCase(name, "Content-Length")) {
      declaredLength = std::string(value);
    } else {
      for (std::string_view known : kEntityNames)
        if (ascii::EqualsIgnoreCase(name, known)) out.Entity.Set(known, value);
    }
  }
  if (!out.HeadersEnded) return out;
  out.Body = std::string(output.substr(pos));
  auto length = ascii::ParseInt64(declaredLength);
  if (length && *length >= 0 && static_cast<uint64_t>(*length) < out.Body.size())
    out.Body.resize(static_cast<size_t>(*length));
  return out;
}

}  // namespace qw
