#include "portal/HttpResponse.h"

#include <algorithm>

#include <fmt/format.h>

#include "CommonQuaywise/HtmlText.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

struct TStatusRow {
  int code;
  std::string_view text;
};

// The status table, as HTTP/1.1 (RFC 2068) names the codes.
constexpr TStatusRow HttpStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// 431 is not in the table of HTTP/1.1 as first written; RFC 6585 added it for this use.
constexpr TStatusRow kHeadersTooLarge{431, "Request Header Fields Too Large"};

int IndexOf(std::string_view name) {
  for (size_t i = 0; i < THttpResponseHead::kNames.size(); ++i)
    if (ascii::EqualsIgnoreCase(THttpResponseHead::kNames[i], name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string_view HttpStatusText(int code) {
  if (code == kHeadersTooLarge.code) return kHeadersTooLarge.text;
  for (const auto& row : HttpStatusTexts)
    if (row.code == code) return row.text;
  return {};
}

std::string FormatHttpDate(std::time_t seconds) {
  static constexpr const char* kDays = "SunMonTueWedThuFriSat";
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm t{};
  gmtime_r(&seconds, &t);
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT",
                     std::string_view(kDays + 3 * t.tm_wday, 3), t.tm_mday,
                     std::string_view(kMonths + 3 * t.tm_mon, 3), t.tm_year + 1900, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

bool IsSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ErrorPage(std::string_view statusLine, std::string_view heading) {
  return "<HTML><TITLE>" + HtmlEscape(statusLine) + "</TITLE><BODY><H1>" + HtmlEscape(heading) +
         "</H1></BODY></HTML>";
}

bool THttpResponseHead::Set(std::string_view name, std::string_view value) {
  int i = IndexOf(name);
  if (i < 0 || !IsSafeHeaderValue(value)) return false;
  values_[static_cast<size_t>(i)] = std::string(value);
  return true;
}

std::string THttpResponseHead::Get(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? std::string() : values_[static_cast<size_t>(i)];
}

std::string THttpResponseHead::Write(std::string_view statusLine) const {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(statusLine).append("\r\n");
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (values_[i].empty()) continue;
    head.append(kNames[i]).append(": ").append(values_[i]).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace qw
