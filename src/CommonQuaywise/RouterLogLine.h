#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qw {

// A web visit read from a log line that a hotspot router sent by UDP.
struct RouterLogLine {
  std::string url;            // web-proxy form: the URL; firewall form: the destination address
  std::string clientAddress;  // the customer device's address
  std::string routerText;     // the router's identity as the line gives it
  bool https = false;         // firewall form, destination port 443
};

// Reads one line as received, of either form:
//  - web-proxy: "... <router> <client> GET <url> action=..." (" GET " after the 20th
//    character); a static resource or a URL over 160 characters gives no visit;
//  - firewall: "... <router> FRW-HTTP ... (SYN), <client>:<port>-><destination>:<port>...".
// Every "[MIKROTIK]:" (any case) is removed first. Empty for other lines and for firewall
// lines without the "(SYN), " or the "->" they must hold. Pure; never throws.
std::optional<RouterLogLine> ParseRouterLogLine(std::string_view line);

// The URL lower-cased, every "http://" removed, cut before the first "/".
std::string ExtractUrlHost(std::string_view url);

// Whether the URL's extension - the text from the last "." that follows the last ":" or
// "\" - is, lower-cased, that of an image, a style sheet, a script or a flash file.
bool IsStaticResourceUrl(std::string_view url);

}  // namespace qw
