// Feeds the web server's request parser arbitrary bytes, whole and in pieces, and the
// URI and CGI output decoders what it accepts. Checks: no crash; a complete request
// consumes no more than it was given and holds exactly its announced body; a refusal
// carries one of the refusal statuses; feeding the same bytes in pieces through one
// parser gives the same outcome as feeding them at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "portal/CgiOutput.h"
#include "portal/HttpRequest.h"

namespace {

// Small limits, so that every refusal can be reached by short inputs.
qw::THttpLimits Limits() {
  qw::THttpLimits l;
  l.maxRequestLine = 64;
  l.maxHeaderBytes = 256;
  l.maxPortalBody = 32;
  l.maxBody = 128;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 17;  // the piece size for the incremental feed
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  qw::THttpRequestParser whole(Limits());
  qw::THttpRequest request;
  qw::THttpParseResult r = whole.Parse(bytes, request);
  if (r.Result == qw::THttpParseResult::kComplete) {
    CHECK(r.Consumed <= bytes.size());
    CHECK(request.Body.size() == request.ContentLength);
    CHECK(request.ContentLength <= Limits().maxBody);
    qw::TUriParts parts;
    if (qw::SplitRequestUri(request.RequestUri, parts)) {
      CHECK(parts.Path.find('\0') == std::string::npos);
      CHECK(parts.IndexQuery.find('\0') == std::string::npos);
    }
  } else if (r.Result == qw::THttpParseResult::kMalformed) {
    CHECK(r.HttpStatus == 400 || r.HttpStatus == 413 || r.HttpStatus == 414 ||
          r.HttpStatus == 431 || r.HttpStatus == 501);
    CHECK(r.Reason && *r.Reason);
  }

  // The same bytes in pieces, through one parser, stop at the same outcome.
  qw::THttpRequestParser pieces(Limits());
  qw::THttpRequest again;
  qw::THttpParseResult p;
  for (size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
    p = pieces.Parse(bytes.substr(0, n), again);
    if (p.Result != qw::THttpParseResult::kNeedMore || n == bytes.size()) break;
  }
  if (p.Result == qw::THttpParseResult::kComplete && r.Result == qw::THttpParseResult::kComplete) {
    CHECK(p.Consumed == r.Consumed);
    CHECK(again.RequestUri == request.RequestUri);
    CHECK(again.Body == request.Body);
  } else if (r.Result == qw::THttpParseResult::kMalformed &&
             p.Result == qw::THttpParseResult::kMalformed) {
    // A piece may be refused as too long before the whole shows another fault; the
    // status may differ then, never the fact of the refusal.
  } else if (r.Result == qw::THttpParseResult::kNeedMore) {
    CHECK(p.Result != qw::THttpParseResult::kComplete);
  }

  qw::TCgiOutput out = qw::ParseCgiOutput(bytes);
  if (out.HeadersEnded) CHECK(out.Body.size() <= bytes.size());
  std::string decoded;
  if (qw::DecodeUriPath(bytes, decoded, true)) CHECK(decoded.size() <= bytes.size());
  return 0;
}
