#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace qw {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t max;
  bool tooLong = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
    sink->tooLong = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

long Millis(std::chrono::milliseconds ms) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

// What every exchange shares: http/https only, the time bounds, peer verification, the sink.
CurlHandle StartTransfer(const std::string& url, const HttpOptions& options, Sink& sink) {
  GlobalInitOnce();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw EHttpError("HTTP client cannot start");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   Millis(std::min(options.connectTimeout, options.timeout)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(options.timeout));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  return curl;
}

void Perform(CURL* c, const Sink& sink, const std::string& what) {
  CURLcode rc = curl_easy_perform(c);
  if (sink.tooLong) throw EHttpError(what + ": answer longer than allowed");
  if (rc != CURLE_OK) throw EHttpError(what + ": " + curl_easy_strerror(rc));
}

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string UrlWithoutCredentials(const std::string& url) {
  auto scheme = url.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  auto at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string HttpGet(const std::string& url, const HttpOptions& options) {
  Sink sink{{}, options.maxBody};
  CurlHandle curl = StartTransfer(url, options, sink);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  const std::string what = "GET " + UrlWithoutCredentials(url);
  Perform(c, sink, what);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw EHttpError(what + ": HTTP status " + std::to_string(status));
  return sink.body;
}

HttpAnswer HttpPost(const std::string& url, std::string_view body,
                    const std::vector<std::string>& headers, const HttpOptions& options) {
  const std::string what = "POST " + UrlWithoutCredentials(url);
  HeaderList list(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw EHttpError(what + ": out of memory");
    list.release();
    list.reset(grown);
  };
  for (const std::string& line : headers) {
    if (HoldsLineBreakOrNul(line)) throw EHttpError(what + ": a header line holds a line break");
    add(line);
  }
  // No 100-continue round trip: peers that ignore it would cost a second per request.
  add("Expect:");

  Sink sink{{}, options.maxBody};
  CurlHandle curl = StartTransfer(url, options, sink);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  Perform(c, sink, what);

  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    answer.contentType = type;
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace qw
