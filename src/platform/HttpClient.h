#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace qw {

class EHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpGetOptions {
  std::chrono::milliseconds timeout{10000};
  size_t maxBody = 1024 * 1024;  // a longer answer is refused
};

// A blocking HTTP(S) GET over libcurl. Returns the body of a 2xx answer; raises EHttpError
// for a failed transfer, another status or a body over the limit. Follows no redirect to
// another scheme than http/https. Safe from any thread.
std::string HttpGet(const std::string& url, const HttpGetOptions& options = {});

}  // namespace qw
