#include "CommonQuaywise/RouterLogLine.h"

#include "CommonQuaywise/CommonUtils.h"

namespace qw {

namespace {

constexpr size_t kMaxUrlLength = 160;

// The router's identity in the text before the client address (or the firewall tag):
// before the last blank, after the first ":", after the first blank that follows.
std::string RouterTextBefore(std::string_view line, size_t pos) {
  std::string_view head = line.substr(0, pos);
  size_t blank = head.rfind(' ');
  std::string_view text =
      blank == std::string_view::npos ? std::string_view() : head.substr(0, blank);
  if (size_t colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  if (size_t b = text.find(' '); b != std::string_view::npos) text.remove_prefix(b + 1);
  return Trim(text);
}

std::string RemoveTag(std::string_view line) {
  std::string text(line);
  ReplaceAll("[MIKROTIK]:", "", text);
  return text;
}

std::optional<RouterLogLine> ParseWebProxy(const std::string& line, size_t get) {
  RouterLogLine r;
  // From after " GET " to the end, without the line's last two characters.
  const size_t start = get + 5;
  const size_t end = line.size() >= 2 ? line.size() - 2 : 0;
  std::string url = start < end ? line.substr(start, end - start) : std::string();
  if (size_t blank = url.find(' '); blank != std::string::npos) url.erase(blank);
  if (IsStaticResourceUrl(url) || url.size() > kMaxUrlLength) return std::nullopt;
  r.url = std::move(url);
  r.routerText = RouterTextBefore(line, get);
  std::string_view head = std::string_view(line).substr(0, get);
  size_t blank = head.rfind(' ');
  r.clientAddress = Trim(blank == std::string_view::npos ? head : head.substr(blank + 1));
  return r;
}

std::optional<RouterLogLine> ParseFirewall(const std::string& line, size_t tag) {
  RouterLogLine r;
  r.routerText = RouterTextBefore(line, tag);
  // "(SYN), 10.5.50.2:51234->93.184.216.34:443, len 60"
  size_t syn = line.find("(SYN)");
  if (syn == std::string::npos || syn + 7 > line.size()) return std::nullopt;
  std::string rest = line.substr(syn + 7);
  size_t arrow = rest.find("->");
  if (arrow == std::string::npos) return std::nullopt;
  r.clientAddress = rest.substr(0, std::min(rest.find(':'), arrow));
  rest.erase(0, arrow + 2);
  r.https = rest.find(":443") != std::string::npos;
  r.url = rest.substr(0, rest.find(':'));
  return r;
}

}  // namespace

std::optional<RouterLogLine> ParseRouterLogLine(std::string_view received) {
  const std::string line = RemoveTag(received);
  const size_t get = line.find(" GET ");
  // The position counted from 1 must be above 20.
  if (get != std::string::npos && get + 1 > 20 && line.find("action=") != std::string::npos)
    return ParseWebProxy(line, get);
  const size_t tag = line.find("FRW-HTTP");
  if (tag != std::string::npos) return ParseFirewall(line, tag);
  return std::nullopt;
}

std::string ExtractUrlHost(std::string_view url) {
  std::string host = LowerCase(url);
  ReplaceAll("http://", "", host);
  if (size_t slash = host.find('/'); slash != std::string::npos) host.erase(slash);
  return host;
}

bool IsStaticResourceUrl(std::string_view url) {
  static const char* const kExtensions[] = {".gif", ".jpg", ".jpeg", ".png", ".ico",
                                            ".bmp", ".css", ".js",   ".swf"};
  size_t at = url.find_last_of(".:\\");
  if (at == std::string_view::npos || url[at] != '.') return false;
  const std::string ext = LowerCase(url.substr(at));
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

}  // namespace qw
