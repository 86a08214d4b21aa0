#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

class EHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds and trust of one exchange. https peers are always verified (certificate chain and
// host name): against caFile when it is set, else against the system's authorities.
struct HttpOptions {
  std::chrono::milliseconds connectTimeout{10000};  // up to the connection (and TLS) set up
  std::chrono::milliseconds timeout{10000};         // the whole exchange
  size_t maxBody = 1024 * 1024;                     // a longer answer is refused
  std::string caFile;                               // PEM file of trusted authorities
};
using HttpGetOptions = HttpOptions;

// A blocking HTTP(S) GET over libcurl. Returns the body of a 2xx answer; raises EHttpError
// for a failed transfer, another status or a body over the limit. Follows no redirect to
// another scheme than http/https. Safe from any thread.
std::string HttpGet(const std::string& url, const HttpOptions& options = {});

struct HttpAnswer {
  long status = 0;
  std::string contentType;
  std::string body;
};

// A blocking HTTP(S) POST of body with the given header lines ("Name: value"; a Content-Type
// among them). Returns the answer whatever its status, for the caller to judge (a SOAP
// fault comes with status 500). Raises EHttpError for a failed transfer (refused, timed
// out, unverified peer), a body over the limit, and a header line holding CR, LF or NUL,
// which sends nothing. Follows no redirect. Safe from any thread.
HttpAnswer HttpPost(const std::string& url, std::string_view body,
                    const std::vector<std::string>& headers, const HttpOptions& options = {});

// The URL as a log line may show it: without a user name or password before the host.
std::string UrlWithoutCredentials(const std::string& url);

}  // namespace qw
