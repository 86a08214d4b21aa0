#pragma once

// One HTTP/1.1 request as it arrives on a connection of the embedded web server:
//
//   <method> SP <uri> SP HTTP/<digits>.<digits> CR LF     the request line
//   <name>: <value> CR LF                                  zero or more header lines
//   CR LF                                                  end of the head
//   <body>                                                 exactly Content-Length bytes
//
// A line ends only with CR LF; a bare CR, LF or NUL inside a header line is refused (a
// peer that sends one is trying to make two parsers disagree about where a line ends).
// Only the header names the server knows are kept; the others are skipped. No chunked
// bodies: a Transfer-Encoding other than identity is 501.
//
// The parser only reads: it never decides what to serve. It is a pure function of the
// bytes received so far, apart from remembering how far it has already looked for the
// end of the head, so that a client trickling bytes is not re-scanned from the start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// The bounds a request must keep; the server's settings fill them.
struct THttpLimits {
  size_t maxRequestLine = 8192;   // 414 beyond
  size_t maxHeaderBytes = 32768;  // the header lines together; 431 beyond
  size_t maxPortalBody = 65536;   // 413 beyond, for the portal's pages
  size_t maxBody = 1048576;       // 413 beyond, for everything else
};

struct THttpHeader {
  std::string Name;  // upper-cased, as matched
  std::string Value;
};

struct THttpRequest {
  std::string Method;       // upper-cased
  std::string RequestUri;   // as received (quoted sections percent-encoded)
  std::string VersionText;  // "HTTP/1.1"
  uint32_t VersionMajor = 0;
  uint32_t VersionMinor = 0;
  std::vector<THttpHeader> Headers;  // the known names only; a repeated name keeps the last
  std::string Body;                  // exactly ContentLength bytes
  size_t ContentLength = 0;

  // The value of a header by its upper-cased name; empty when absent.
  std::string Header(std::string_view upperName) const;
  bool HasHeader(std::string_view upperName) const;
  // Whether the client lets the connection carry its next request (RFC 9112 section 9.3):
  // HTTP/1.1 and later unless "Connection" lists "close"; HTTP/1.0 only when it lists
  // "keep-alive" (any case).
  bool KeepAlive() const;
};

struct THttpParseResult {
  enum Status { kComplete, kNeedMore, kMalformed };
  Status Result = kNeedMore;
  size_t Consumed = 0;      // kComplete: bytes of this request; what follows is the next one
  int HttpStatus = 0;       // kMalformed: 400, 413, 414, 431 or 501
  const char* Reason = "";  // kMalformed: one of the texts below
};

inline constexpr const char* kNoRequestLine = "no request line";
inline constexpr const char* kControlInRequestLine = "control byte in the request line";
inline constexpr const char* kUnclosedQuote = "unclosed quote in the request line";
inline constexpr const char* kNotThreeWords = "request line is not three words";
inline constexpr const char* kBadVersion = "malformed protocol version";
inline constexpr const char* kShortHeaderLine = "header line of 1 to 3 characters";
inline constexpr const char* kBadHeaderByte = "CR, LF or NUL inside a header line";
inline constexpr const char* kBadContentLength = "Content-Length is not a number";
inline constexpr const char* kDuplicateContentLength = "Content-Length given twice";
inline constexpr const char* kRequestLineTooLong = "request line too long";
inline constexpr const char* kHeadersTooLarge = "header lines too large";
inline constexpr const char* kBodyTooLarge = "body too large";
inline constexpr const char* kTransferEncoding = "Transfer-Encoding other than identity";

class THttpRequestParser {
 public:
  explicit THttpRequestParser(THttpLimits limits = {}) : limits_(limits) {}

  // Reads data, everything received for this request so far (from its first byte). On
  // kComplete, request holds the request; on kNeedMore call again with more bytes (the
  // same ones at the front). After kComplete or kMalformed call Reset before the next
  // request.
  THttpParseResult Parse(std::string_view data, THttpRequest& request);
  // Once the head has been parsed (a kNeedMore while the body is on its way, or
  // kComplete): the body's length; 0 before.
  size_t BodyLength() const { return headEnd_ ? bodyLength_ : 0; }
  // The same: the request's whole length, head and body; 0 before.
  size_t RequestLength() const { return headEnd_ ? headEnd_ + bodyLength_ : 0; }
  void Reset() {
    scanned_ = 0;
    lineEnd_ = std::string_view::npos;
    headEnd_ = 0;
    bodyLength_ = 0;
  }

 private:
  THttpParseResult ParseHead(std::string_view head, THttpRequest& request);

  THttpLimits limits_;
  size_t scanned_ = 0;                       // bytes already searched for the end of the head
  size_t lineEnd_ = std::string_view::npos;  // where the request line's CR LF is, once seen
  size_t headEnd_ = 0;     // once known: bytes of the head, its empty line included
  size_t bodyLength_ = 0;  // once the head is parsed
};

// Without the blanks and tabs at both ends (the optional white space around a header value).
std::string_view TrimHeaderBlanks(std::string_view text);

// The request line check: a byte 0-9, 11, 12 or 14-31 fails; a double quote opens or closes
// a quoted section and is dropped; bytes inside a section become "%" and two lower-case
// hexadecimal digits. False on a control byte or an unclosed section.
bool QuoteEncodeRequestLine(std::string_view line, std::string& out);

// Percent-decoding of a URI path or query: "%" must be followed by two hexadecimal digits;
// any other byte must be "/" or a path character (so control bytes, blank, double quote,
// "#", "<", ">", ";" and "?" fail). With forPath, an encoded "/", "\" or NUL fails too, so
// that an encoded separator never becomes one.
bool DecodeUriPath(std::string_view text, std::string& out, bool forPath);

// The parts of a request URI: Path (decoded), Params (after ";"), Query (after "?", as
// received) and IndexQuery (the decoded query when it holds no "=").
struct TUriParts {
  std::string Path;
  std::string Params;
  std::string Query;
  std::string IndexQuery;
};
// False when the path or the index query cannot be decoded (the request is a 400).
bool SplitRequestUri(std::string_view uri, TUriParts& parts);

// Whether a lower-cased request URI names one of the captive portal's pages.
bool IsPortalUri(std::string_view lowerUri);

}  // namespace qw
