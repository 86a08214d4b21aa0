#include "portal/HttpRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qw {
namespace {

// The bytes in a heap block of exactly their size, so that a read past the end is an
// AddressSanitizer failure rather than a lucky read of whatever follows.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view bytes)
      : size_(bytes.size()), data_(new char[bytes.size() ? bytes.size() : 1]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

THttpParseResult ParseAll(std::string_view bytes, THttpRequest& request, THttpLimits limits = {}) {
  THttpRequestParser parser(limits);
  ExactBuffer buffer(bytes);
  return parser.Parse(buffer.View(), request);
}

const std::string kPost =
    "POST /cgi-bin/form HTTP/1.1\r\nHost: shop\r\nX-Other: skipped\r\nContent-Length: 5\r\n"
    "Connection: keep-alive\r\n\r\nhello";

TEST(HttpRequestParser, EveryProperPrefixNeedsMoreAndTheWholeIsComplete) {
  for (size_t n = 0; n < kPost.size(); ++n) {
    THttpRequest request;
    auto r = ParseAll(kPost.substr(0, n), request);
    ASSERT_EQ(r.Result, THttpParseResult::kNeedMore) << "prefix of " << n << " bytes: " << r.Reason;
  }
  THttpRequest request;
  auto r = ParseAll(kPost, request);
  ASSERT_EQ(r.Result, THttpParseResult::kComplete);
  EXPECT_EQ(r.Consumed, kPost.size());
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.RequestUri, "/cgi-bin/form");
  EXPECT_EQ(request.VersionMajor, 1u);
  EXPECT_EQ(request.VersionMinor, 1u);
  EXPECT_EQ(request.Header("HOST"), "shop");
  EXPECT_FALSE(request.HasHeader("X-OTHER"));
  EXPECT_EQ(request.Body, "hello");
  EXPECT_TRUE(request.KeepAlive());
}

TEST(HttpRequestParser, FedOneByteAtATimeThroughOneParserGivesTheSameRequest) {
  THttpRequestParser parser;
  THttpRequest request;
  THttpParseResult r;
  for (size_t n = 1; n <= kPost.size(); ++n) {
    ExactBuffer buffer(std::string_view(kPost).substr(0, n));
    r = parser.Parse(buffer.View(), request);
    if (n < kPost.size()) {
      ASSERT_EQ(r.Result, THttpParseResult::kNeedMore) << n;
    }
  }
  ASSERT_EQ(r.Result, THttpParseResult::kComplete);
  EXPECT_EQ(request.Body, "hello");
}

TEST(HttpRequestParser, PipelinedRequestsAreConsumedOneByOne) {
  std::string two =
      "GET /a.css HTTP/1.1\r\n\r\nGET /b.css HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  THttpRequestParser parser;
  THttpRequest first, second;
  auto r1 = parser.Parse(two, first);
  ASSERT_EQ(r1.Result, THttpParseResult::kComplete);
  EXPECT_EQ(first.RequestUri, "/a.css");
  parser.Reset();
  auto r2 = parser.Parse(std::string_view(two).substr(r1.Consumed), second);
  ASSERT_EQ(r2.Result, THttpParseResult::kComplete);
  EXPECT_EQ(second.RequestUri, "/b.css");
  EXPECT_EQ(r1.Consumed + r2.Consumed, two.size());
  EXPECT_TRUE(second.KeepAlive());
  EXPECT_TRUE(first.KeepAlive());  // HTTP/1.1 keeps its connection unless told otherwise
}

// RFC 9112 section 9.3: HTTP/1.1 connections persist unless "close" is among the
// Connection options; HTTP/1.0 ones only with "keep-alive".
TEST(HttpRequestParser, WhetherTheClientKeepsItsConnection) {
  struct Case {
    const char* version;
    const char* connection;  // nullptr: no Connection header
    bool kept;
  } cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "Upgrade, close", false},
      {"HTTP/1.1", " TE ,  CLOSE ", false},
      {"HTTP/1.1", "closed", true},
      {"HTTP/1.1", "keep-alive, close", false},
      {"HTTP/1.2", nullptr, true},
      {"HTTP/2.0", nullptr, true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "KEEP-ALIVE", true},
      {"HTTP/1.0", "TE, keep-alive", true},
      {"HTTP/1.0", "keep-alive, close", false},
      {"HTTP/1.0", "keepalive", false},
      {"HTTP/0.9", "keep-alive", true},
      {"HTTP/0.9", nullptr, false},
  };
  for (const Case& c : cases) {
    std::string bytes = std::string("GET / ") + c.version + "\r\n";
    if (c.connection) bytes += std::string("Connection: ") + c.connection + "\r\n";
    bytes += "\r\n";
    THttpRequest request;
    ASSERT_EQ(ParseAll(bytes, request).Result, THttpParseResult::kComplete) << bytes;
    EXPECT_EQ(request.KeepAlive(), c.kept)
        << c.version << " " << (c.connection ? c.connection : "-");
  }
}

// What the server reads of a request before its body has come.
TEST(HttpRequestParser, TheBodysLengthIsKnownOnceTheHeadIsIn) {
  const std::string head = "POST /x.htm HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  THttpRequestParser parser;
  THttpRequest request;
  EXPECT_EQ(parser.Parse(head.substr(0, head.size() - 1), request).Result,
            THttpParseResult::kNeedMore);
  EXPECT_EQ(parser.BodyLength(), 0u);
  EXPECT_EQ(parser.RequestLength(), 0u);
  EXPECT_EQ(parser.Parse(head + "abc", request).Result, THttpParseResult::kNeedMore);
  EXPECT_EQ(parser.BodyLength(), 10u);
  EXPECT_EQ(parser.RequestLength(), head.size() + 10);
  EXPECT_EQ(parser.Parse(head + "abcdefghij", request).Result, THttpParseResult::kComplete);
  parser.Reset();
  EXPECT_EQ(parser.BodyLength(), 0u);
}

TEST(HttpRequestParser, BodyIsExactlyContentLengthAndTheRestIsTheNextRequest) {
  THttpRequest request;
  auto r = ParseAll("POST /x.htm HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefgh", request);
  ASSERT_EQ(r.Result, THttpParseResult::kComplete);
  EXPECT_EQ(request.Body, "abcde");
  EXPECT_EQ(r.Consumed,
            std::string("POST /x.htm HTTP/1.1\r\nContent-Length: 5\r\n\r\n").size() + 5);
}

TEST(HttpRequestParser, MalformedRequestsGiveTheirStatusAndReason) {
  struct Case {
    std::string bytes;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"\r\n\r\n", 400, kNoRequestLine},
      {"GET / HTTP/1\r\n\r\n", 400, kBadVersion},
      {"GET / http/1.1\r\n\r\n", 400, kBadVersion},
      {"GET / HTTP/1.\r\n\r\n", 400, kBadVersion},
      {"GET / HTTP/1234567890.1\r\n\r\n", 400, kBadVersion},
      {"GET  / HTTP/1.1\r\n\r\n", 400, kNotThreeWords},
      {"GET /\r\n\r\n", 400, kNotThreeWords},
      {"GET / HTTP/1.1 x\r\n\r\n", 400, kNotThreeWords},
      {std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400, kControlInRequestLine},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), 400, kBadHeaderByte},
      {"GET /\"a b HTTP/1.1\r\n\r\n", 400, kUnclosedQuote},
      {"GET / HTTP/1.1\r\nab\r\n\r\n", 400, kShortHeaderLine},
      {"GET / HTTP/1.1\r\nHost: a\nInjected: b\r\n\r\n", 400, kBadHeaderByte},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400, kBadHeaderByte},
      {"POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400, kBadContentLength},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, kBadContentLength},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, kBadContentLength},
      {"POST /x HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nh", 400,
       kDuplicateContentLength},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, kTransferEncoding},
      {"POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413, kBodyTooLarge},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, kBodyTooLarge},
      {"POST /login.htm HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413, kBodyTooLarge},
      {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414, kRequestLineTooLong},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(33000, 'c') + "\r\n\r\n", 431, kHeadersTooLarge},
  };
  for (const auto& c : cases) {
    THttpRequest request;
    auto r = ParseAll(c.bytes, request);
    EXPECT_EQ(r.Result, THttpParseResult::kMalformed) << c.bytes.substr(0, 60);
    EXPECT_EQ(r.HttpStatus, c.status) << c.bytes.substr(0, 60);
    EXPECT_STREQ(r.Reason, c.reason) << c.bytes.substr(0, 60);
  }
}

TEST(HttpRequestParser, OversizedPartsAreRefusedBeforeTheHeadEnds) {
  THttpRequest request;
  // A request line that never ends is refused once it passes the limit.
  auto line = ParseAll("GET /" + std::string(8300, 'a'), request);
  EXPECT_EQ(line.HttpStatus, 414);
  // Header lines that never end likewise.
  auto headers = ParseAll("GET / HTTP/1.1\r\nCookie: " + std::string(40000, 'c'), request);
  EXPECT_EQ(headers.HttpStatus, 431);
  // Within the limits the same beginnings only need more.
  EXPECT_EQ(ParseAll("GET /" + std::string(100, 'a'), request).Result, THttpParseResult::kNeedMore);
}

TEST(HttpRequestParser, AcceptedOddities) {
  struct Case {
    std::string bytes;
    std::string uri;
    std::string host;
  };
  const std::vector<Case> cases = {
      // No blank after the colon: the name does not match and the line is skipped.
      {"GET /a HTTP/1.1\r\nHost:x\r\n\r\n", "/a", ""},
      // Every byte of a quoted section is percent-encoded and the quotes dropped.
      {"GET /\"a b\" HTTP/1.1\r\nHOST: h\r\n\r\n", "/%61%20%62", "h"},
      {"get /x HTTP/1.0\r\nhost:   spaced  \r\n\r\n", "/x", "spaced"},
      // Blanks and tabs around a value are dropped; those inside it stay.
      {"GET /t HTTP/1.1\r\nHost: \t a\tb \t\r\n\r\n", "/t", "a\tb"},
  };
  for (const auto& c : cases) {
    THttpRequest request;
    auto r = ParseAll(c.bytes, request);
    ASSERT_EQ(r.Result, THttpParseResult::kComplete) << c.bytes << r.Reason;
    EXPECT_EQ(request.RequestUri, c.uri);
    EXPECT_EQ(request.Header("HOST"), c.host);
  }
  THttpRequest lower;
  ParseAll("get /x HTTP/1.0\r\n\r\n", lower);
  EXPECT_EQ(lower.Method, "GET");
  THttpRequest identity;
  EXPECT_EQ(ParseAll("GET / HTTP/1.1\r\nTransfer-Encoding: Identity\r\n\r\n", identity).Result,
            THttpParseResult::kComplete);
}

TEST(DecodeUriPath, Table) {
  struct Case {
    std::string in;
    bool forPath;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/a%20b.htm", true, true, "/a b.htm"},
      {"/A%2a%2A", true, true, "/A**"},
      {"/a%2", true, false, ""},
      {"/a%", true, false, ""},
      {"/a%zz", true, false, ""},
      {"/a%2f..%2fetc", true, false, ""},
      {"/a%5c..", true, false, ""},
      {"/a%00b", true, false, ""},
      {"a%00b", false, true, std::string("a\0b", 3)},
      {"/a b", true, false, ""},
      {"/a#b", true, false, ""},
      {"/a<b", true, false, ""},
      {"/a\"b", true, false, ""},
      {"/a;b", true, false, ""},
      {"/a?b", true, false, ""},
      {"/a\x7f", true, false, ""},
      {"/$-_.!*'(),:@&=+~\\", true, true, "/$-_.!*'(),:@&=+~\\"},
      {"/\xe8", true, true, "/\xe8"},
  };
  for (const auto& c : cases) {
    std::string out;
    ExactBuffer buffer(c.in);
    EXPECT_EQ(DecodeUriPath(buffer.View(), out, c.forPath), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(SplitRequestUri, QueryParamsAndIndexQuery) {
  TUriParts p;
  ASSERT_TRUE(SplitRequestUri("/cgi-bin/x;p=1?a%20b", p));
  EXPECT_EQ(p.Path, "/cgi-bin/x");
  EXPECT_EQ(p.Params, "p=1");
  EXPECT_EQ(p.Query, "a%20b");
  EXPECT_EQ(p.IndexQuery, "a b");
  // A query with "=" stays as received and is not decoded, even when it could not be.
  ASSERT_TRUE(SplitRequestUri("/x?x=%zz", p));
  EXPECT_EQ(p.Query, "x=%zz");
  EXPECT_EQ(p.IndexQuery, "");
  EXPECT_FALSE(SplitRequestUri("/x?%zz", p));
  EXPECT_FALSE(SplitRequestUri("/x?a%00", p));
  EXPECT_FALSE(SplitRequestUri("/a%2", p));
}

TEST(IsPortalUri, PageNames) {
  for (const char* uri : {"/", "/login.htm", "/x/checklogin.htm?u=1", "/dologout.htm",
                          "/notfound.htm?x", "/a/timedata.htm", "/registerweb.htm"})
    EXPECT_TRUE(IsPortalUri(uri)) << uri;
  // The names are found anywhere in the URI, so a longer name holding one is a page too.
  EXPECT_TRUE(IsPortalUri("/login.html.css"));
  for (const char* uri : {"/index.html", "//", "/a.css", "/loginx.htm", "/shop.css"})
    EXPECT_FALSE(IsPortalUri(uri)) << uri;
}

}  // namespace
}  // namespace qw
