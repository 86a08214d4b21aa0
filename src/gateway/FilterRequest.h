#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/PacketHelpers.h"

namespace qw {

// What the per-user filter reads of a customer's request, and how it answers a block.
// All pure.

// How far the first bytes of a connection tell the name the filter judges it by: kName
// with the name; kMore when the bytes end before the name does (more may tell); kNone when
// they cannot tell it (not the protocol's head, or one without a name).
enum class THeadRead { kName, kMore, kNone };

// "host/path" of an HTTP request of any method (a method token and a target on the first
// line, a Host header of any case among the headers; an absolute target gives its own
// host), lower-cased, from the first bytes of a request: only whole lines (ended by CR
// LF) count, so a head cut inside its Host line needs more. kNone once the head ended
// without a Host, or when the bytes are no request.
THeadRead ReadRequestUrl(std::string_view stream, std::string* url);
// The URL when the payload holds the request line and the Host line; empty otherwise.
std::string FilterRequestUrl(std::string_view payload);

// The server name of a TLS ClientHello, lower-cased, from the first bytes a connection
// sends (one or more handshake records, of which the last may be cut short); kNone when
// they are no ClientHello, or one without a server name.
THeadRead ReadTlsServerName(std::string_view stream, std::string* name);
// The name when the bytes hold it; empty otherwise.
std::string TlsServerName(std::string_view payload);

// Whether a filter entry ("host" or "host/path", lower case, no scheme) covers a URL
// ("host[:port]/path", lower case, no scheme): the URL's host is the entry's host or one of
// its subdomains (a match at a label boundary: "bank.com" covers "www.bank.com", never
// "bank.com.evil.net" nor "bank.community.example"), a port of the entry must be the URL's,
// and the URL's path begins with the entry's path. hostOnly: only the host is known (a TLS
// server name); an entry with a path then covers it when its host does.
bool FilterEntryCovers(std::string_view entry, std::string_view url, bool hostOnly);

// The answer to a blocked web request, towards the device: for a request to port 80 the
// block page (a 403 with text, closing the connection), for any other TCP segment a
// reset, so that the browser shows the failure at once instead of waiting. From the
// request's destination (address, port and MAC) to its source. Empty for no TCP segment.
std::vector<uint8_t> BuildBlockAnswer(const TFrameView& request, std::string_view page);

// The block page's HTML: the URL that was refused (its first 160 characters).
std::string BlockPageText(std::string_view url);

}  // namespace qw
