#pragma once

// The head of a response of the embedded web server and the texts it is made of:
//
//   HTTP/1.1 <code> <reason> CR LF
//   <name>: <value> CR LF      the general, response and entity headers, in a fixed order
//   CR LF
//
// A value holding CR, LF or NUL is never written: Set refuses it, so that nothing a client
// or a CGI program sends can add a header line of its own (response splitting).

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qw {

// The reason text of a status code; empty for a code outside the table.
std::string_view HttpStatusText(int code);

// RFC 1123 date of Unix seconds, as UTC: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t seconds);

// True when a header value can be written on its line as it is.
bool IsSafeHeaderValue(std::string_view value);

// The page of a response that failed: its title the status line, its heading the text.
std::string ErrorPage(std::string_view statusLine, std::string_view heading);

class THttpResponseHead {
 public:
  // The headers a response may carry, in the order they are written.
  static constexpr std::array<std::string_view, 30> kNames = {"Cache-Control",
                                                              "Connection",
                                                              "Date",
                                                              "Pragma",
                                                              "Transfer-Encoding",
                                                              "Upgrade",
                                                              "Via",
                                                              "Age",
                                                              "Location",
                                                              "Proxy-Authenticate",
                                                              "Public",
                                                              "Retry-After",
                                                              "Server",
                                                              "Vary",
                                                              "Warning",
                                                              "WWW-Authenticate",
                                                              "Allow",
                                                              "Content-Base",
                                                              "Content-Encoding",
                                                              "Content-Language",
                                                              "Content-Length",
                                                              "Content-Location",
                                                              "Content-MD5",
                                                              "Content-Range",
                                                              "Content-Type",
                                                              "ETag",
                                                              "Expires",
                                                              "Accept-Ranges",
                                                              "Content-Disposition",
                                                              "Set-Cookie"};

  // Matches name without regard to case. False (and nothing stored) for a name outside the
  // list or a value that is not safe on a header line.
  bool Set(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;

  // The whole head for the status line text ("200 OK").
  std::string Write(std::string_view statusLine) const;

 private:
  std::array<std::string, kNames.size()> values_;
};

}  // namespace qw
