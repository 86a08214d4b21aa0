#include "portal/HttpRequest.h"

#include <algorithm>
#include <array>

#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The header names the server reads, as the general, request and entity headers list
// them; the rest of a request's header lines is skipped.
constexpr std::array<std::string_view, 40> kKnownHeaders = {"CACHE-CONTROL",
                                                            "CONNECTION",
                                                            "DATE",
                                                            "PRAGMA",
                                                            "TRANSFER-ENCODING",
                                                            "UPGRADE",
                                                            "VIA",
                                                            "ACCEPT",
                                                            "ACCEPT-CHARSET",
                                                            "ACCEPT-ENCODING",
                                                            "ACCEPT-LANGUAGE",
                                                            "AUTHORIZATION",
                                                            "FROM",
                                                            "HOST",
                                                            "IF-MODIFIED-SINCE",
                                                            "IF-MATCH",
                                                            "IF-NONE-MATCH",
                                                            "IF-RANGE",
                                                            "IF-UNMODIFIED-SINCE",
                                                            "MAX-FORWARDS",
                                                            "PROXY-AUTHORIZATION",
                                                            "RANGE",
                                                            "REFERER",
                                                            "USER-AGENT",
                                                            "COOKIE",
                                                            "ALLOW",
                                                            "CONTENT-BASE",
                                                            "CONTENT-ENCODING",
                                                            "CONTENT-LANGUAGE",
                                                            "CONTENT-LENGTH",
                                                            "CONTENT-LOCATION",
                                                            "CONTENT-MD5",
                                                            "CONTENT-RANGE",
                                                            "CONTENT-TYPE",
                                                            "ETAG",
                                                            "EXPIRES",
                                                            "LAST-MODIFIED",
                                                            "ACCEPT-RANGES",
                                                            "CONTENT-DISPOSITION",
                                                            "SET-COOKIE"};

bool IsKnownHeader(std::string_view name) {
  return std::find(kKnownHeaders.begin(), kKnownHeaders.end(), name) != kKnownHeaders.end();
}

// A run of 1 to 9 decimal digits (so the value fits in 32 bits).
bool ParseSmallNumber(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (!ascii::IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

bool ParseVersion(std::string_view text, THttpRequest& r) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = text.substr(kPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return ParseSmallNumber(rest.substr(0, dot), r.VersionMajor) &&
         ParseSmallNumber(rest.substr(dot + 1), r.VersionMinor);
}

THttpParseResult Malformed(int status, const char* reason) {
  THttpParseResult r;
  r.Result = THttpParseResult::kMalformed;
  r.HttpStatus = status;
  r.Reason = reason;
  return r;
}

// RFC 2068 section 3.2.1: what a path segment may hold unencoded (besides "/").
bool IsPathChar(unsigned char c) {
  if (c < 32 || c == 127) return false;  // CTL
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case ';':
    case '?':
    case '%':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string THttpRequest::Header(std::string_view upperName) const {
  for (const auto& h : Headers)
    if (h.Name == upperName) return h.Value;
  return {};
}

bool THttpRequest::HasHeader(std::string_view upperName) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const THttpHeader& h) { return h.Name == upperName; });
}

bool THttpRequest::KeepAlive() const {
  // The header is a comma-separated list of options.
  bool close = false, keepAlive = false;
  const std::string connection = Header("CONNECTION");
  std::string_view rest = connection;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view option = TrimHeaderBlanks(rest.substr(0, comma));
    close |= ascii::EqualsIgnoreCase(option, "close");
    keepAlive |= ascii::EqualsIgnoreCase(option, "keep-alive");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (close) return false;
  bool persistentByDefault = VersionMajor > 1 || (VersionMajor == 1 && VersionMinor >= 1);
  return persistentByDefault || keepAlive;
}

std::string_view TrimHeaderBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool QuoteEncodeRequestLine(std::string_view line, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  out.reserve(line.size());
  bool quoted = false;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 && c != 10 && c != 13) return false;
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return !quoted;
}

bool DecodeUriPath(std::string_view text, std::string& out, bool forPath) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = ascii::HexDigitValue(text[i + 1]), lo = ascii::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      char decoded = static_cast<char>(hi * 16 + lo);
      if (forPath && (decoded == '/' || decoded == '\\' || decoded == '\0')) return false;
      out += decoded;
      i += 2;
    } else if (c == '/' || IsPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      return false;
    }
  }
  return true;
}

bool SplitRequestUri(std::string_view uri, TUriParts& parts) {
  parts = {};
  size_t q = uri.find('?');
  if (q != std::string_view::npos) {
    parts.Query = std::string(uri.substr(q + 1));
    uri = uri.substr(0, q);
    if (parts.Query.find('=') == std::string::npos) {
      if (!DecodeUriPath(parts.Query, parts.IndexQuery, false)) return false;
      if (parts.IndexQuery.find('\0') != std::string::npos) return false;
    }
  }
  size_t semi = uri.find(';');
  if (semi != std::string_view::npos) {
    parts.Params = std::string(uri.substr(semi + 1));
    uri = uri.substr(0, semi);
  }
  return DecodeUriPath(uri, parts.Path, true);
}

bool IsPortalUri(std::string_view lowerUri) {
  static constexpr std::string_view kPages[] = {
      "/shop.htm",       "/buyticket.htm",  "/registersms.htm", "/cp.htm",         "/paypalipn.htm",
      "/checklogin.htm", "/changedata.htm", "/usermessage.htm", "/time.htm",       "/notfound.htm",
      "timedata.htm",    "/login.htm",      "/setup.htm",       "/termsofuse.htm", "/loginok.htm",
      "/loginko.htm",    "loginticket.htm", "registerweb.htm"};
  if (lowerUri.find("logout.htm") != std::string_view::npos || lowerUri == "/") return true;
  return std::any_of(std::begin(kPages), std::end(kPages), [&](std::string_view page) {
    return lowerUri.find(page) != std::string_view::npos;
  });
}

THttpParseResult THttpRequestParser::Parse(std::string_view data, THttpRequest& request) {
  if (headEnd_ == 0) {
    if (data.substr(0, 2) == kCrLf) return Malformed(400, kNoRequestLine);
    size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    size_t end = data.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      // Not yet the whole head: refuse now what can no longer fit.
      if (lineEnd_ == std::string_view::npos) lineEnd_ = data.find(kCrLf, from);
      scanned_ = data.size();
      if (lineEnd_ == std::string_view::npos) {
        if (data.size() > limits_.maxRequestLine) return Malformed(414, kRequestLineTooLong);
      } else if (lineEnd_ > limits_.maxRequestLine) {
        return Malformed(414, kRequestLineTooLong);
      } else if (data.size() - lineEnd_ - 2 > limits_.maxHeaderBytes) {
        return Malformed(431, kHeadersTooLarge);
      }
      return {};
    }
    size_t lineEnd = data.find(kCrLf);
    if (lineEnd > limits_.maxRequestLine) return Malformed(414, kRequestLineTooLong);
    if (end + 2 - (lineEnd + 2) > limits_.maxHeaderBytes) return Malformed(431, kHeadersTooLarge);
    THttpParseResult head = ParseHead(data.substr(0, end + 2), request);
    if (head.Result == THttpParseResult::kMalformed) return head;
    headEnd_ = end + 4;
  }
  if (data.size() - headEnd_ < bodyLength_) return {};
  request.Body.assign(data.substr(headEnd_, bodyLength_));
  request.ContentLength = bodyLength_;
  THttpParseResult r;
  r.Result = THttpParseResult::kComplete;
  r.Consumed = headEnd_ + bodyLength_;
  return r;
}

THttpParseResult THttpRequestParser::ParseHead(std::string_view head, THttpRequest& request) {
  request = {};
  // Lines, each without its CR LF; the head ends with one.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find(kCrLf, pos);
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  for (std::string_view line : lines)
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return Malformed(400, kBadHeaderByte);

  std::string encoded;
  if (!QuoteEncodeRequestLine(lines[0], encoded)) {
    bool control = std::any_of(lines[0].begin(), lines[0].end(),
                               [](char c) { return static_cast<unsigned char>(c) < 32; });
    return Malformed(400, control ? kControlInRequestLine : kUnclosedQuote);
  }
  std::vector<std::string_view> words;
  std::string_view rest = encoded;
  for (size_t pos = 0;;) {
    size_t blank = rest.find(' ', pos);
    words.push_back(rest.substr(pos, blank - pos));
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  if (words.size() != 3) return Malformed(400, kNotThreeWords);
  request.Method = ascii::UpperCase(words[0]);
  request.RequestUri = std::string(words[1]);
  request.VersionText = std::string(words[2]);
  if (!ParseVersion(words[2], request)) return Malformed(400, kBadVersion);

  bool sawLength = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() < 4) return Malformed(400, kShortHeaderLine);
    size_t blank = line.find(' ');
    std::string_view rawName = line.substr(0, blank);
    std::string name = ascii::UpperCase(rawName.substr(0, rawName.size() - 1));
    if (!IsKnownHeader(name)) continue;
    std::string_view value = blank == std::string_view::npos
                                 ? std::string_view()
                                 : TrimHeaderBlanks(line.substr(blank + 1));
    if (name == "CONTENT-LENGTH") {
      if (sawLength) return Malformed(400, kDuplicateContentLength);
      sawLength = true;
    }
    auto known = std::find_if(request.Headers.begin(), request.Headers.end(),
                              [&](const THttpHeader& h) { return h.Name == name; });
    if (known != request.Headers.end())
      known->Value = std::string(value);
    else
      request.Headers.push_back({std::move(name), std::string(value)});
  }

  std::string encoding = request.Header("TRANSFER-ENCODING");
  if (request.HasHeader("TRANSFER-ENCODING") && !ascii::EqualsIgnoreCase(encoding, "identity"))
    return Malformed(501, kTransferEncoding);

  bodyLength_ = 0;
  if (sawLength) {
    std::string length = request.Header("CONTENT-LENGTH");
    if (length.empty() || !std::all_of(length.begin(), length.end(), ascii::IsDigit))
      return Malformed(400, kBadContentLength);
    size_t limit =
        IsPortalUri(ascii::LowerCase(request.RequestUri)) ? limits_.maxPortalBody : limits_.maxBody;
    size_t digits = length.find_first_not_of('0');
    if (digits != std::string::npos && length.size() - digits > 18)
      return Malformed(413, kBodyTooLarge);
    bodyLength_ = digits == std::string::npos ? 0 : std::stoull(length.substr(digits));
    if (bodyLength_ > limit) return Malformed(413, kBodyTooLarge);
  }
  return {};
}

}  // namespace qw
