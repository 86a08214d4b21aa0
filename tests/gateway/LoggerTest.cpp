#include "gateway/Logger.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"

namespace qw {
namespace {

using test::BuildFrame;
using test::FrameSpec;
using test::Ip;

const uint32_t kWeb = Ip(93, 184, 216, 34);

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    fs_.ShortDateFormat = "dd/mm/yyyy";
    fs_.DateSeparator = '/';
    fs_.LongTimeFormat = "hh:nn:ss";
    fs_.TimeSeparator = ':';
    clock_.now = EncodeDateTime({2026, 3, 4, 9, 5, 7, 0});
  }
  TRequestInfo Request(FrameSpec spec) {
    auto f = BuildFrame(spec);
    return logger_.LogRequestUrl(TFrameView(f.data(), f.size()));
  }
  void Response(uint16_t devicePort, const std::string& payload, uint32_t from = kWeb) {
    FrameSpec spec;
    spec.source = from;
    spec.destination = Ip(192, 168, 1, 10);
    spec.sourcePort = 80;
    spec.destinationPort = devicePort;
    spec.payload = payload;
    auto f = BuildFrame(spec);
    logger_.LogHttpResponse(TFrameView(f.data(), f.size()));
  }
  static FrameSpec Get(const std::string& path, uint16_t port = 40000,
                       const std::string& host = "www.example.com") {
    FrameSpec spec;
    spec.destination = kWeb;
    spec.sourcePort = port;
    spec.payload = "GET " + path + " HTTP/1.1\r\nhOsT:  " + host + " \r\nUser-Agent: x\r\n\r\n";
    return spec;
  }
  static FrameSpec Connection(uint8_t protocol, uint32_t to, uint16_t port) {
    FrameSpec spec;
    spec.protocol = protocol;
    spec.destination = to;
    spec.destinationPort = port;
    spec.payload = "data";
    return spec;
  }

  TFormatSettings fs_;
  test::ManualClock clock_;
  TLogger logger_{clock_};
};

TEST_F(LoggerTest, ExtractRequestUrl) {
  struct Case {
    std::string payload, url;
  } cases[] = {
      {"GET /a/b?c=1 HTTP/1.1\r\nHost: Example.com\r\n\r\n", "http://Example.com/a/b?c=1"},
      {"GET / HTTP/1.1\r\nhost:x.org\r\n\r\n", "http://x.org/"},  // no other header needed
      {"GET / HTTP/1.1\nHOST: lf.example\n\n", "http://lf.example/"},
      {"POST / HTTP/1.1\r\nHost: x.org\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
      // A "Host:" inside the path or after the headers is no Host header.
      {"GET /?Host:evil.example HTTP/1.1\r\nX: 1\r\n\r\nHost: body.example\r\n", ""},
      {"GET / HTTP/1.1\r\nX-Host: no.example\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost:   \r\n\r\n", ""},
      {"GET", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TLogger::ExtractRequestUrl(c.payload), c.url) << c.payload;
}

TEST_F(LoggerTest, ConnectionsAreLoggedOncePerDestinationAndProtocolInARow) {
  logger_.LogOnlyHTTP = false;
  const uint32_t a = Ip(1, 1, 1, 1);
  Request(Connection(test::kTcp, a, 8080));
  Request(Connection(test::kTcp, a, 8080));
  Request(Connection(test::kUdp, a, 8080));
  Request(Connection(test::kTcp, a, 8080));
  FrameSpec bare = Connection(test::kTcp, Ip(2, 2, 2, 2), 22);
  bare.payload.clear();  // no payload: no line
  Request(bare);
  EXPECT_EQ(logger_.Records().size(), 3u);
  EXPECT_EQ(logger_.DumpText(fs_),
            "04/03/2026*09:05:07*1.1.1.1:TCP:8080\r\n"
            "04/03/2026*09:05:07*1.1.1.1:UDP:8080\r\n"
            "04/03/2026*09:05:07*1.1.1.1:TCP:8080\r\n");
  EXPECT_TRUE(logger_.Records().empty());
  EXPECT_EQ(logger_.DumpText(fs_), "");
}

TEST_F(LoggerTest, OnlyHttpsConnectionsWithLogOnlyHttp) {
  auto dns = Request(Connection(test::kUdp, Ip(8, 8, 8, 8), 53));
  EXPECT_EQ(dns.UdpPort, 53);
  EXPECT_TRUE(logger_.Records().empty());
  auto https = Request(Connection(test::kTcp, Ip(8, 8, 4, 4), 443));
  EXPECT_EQ(https.TcpPort, 443);
  EXPECT_EQ(logger_.DumpText(fs_), "04/03/2026*09:05:07*8.8.4.4:TCP:443\r\n");
}

TEST_F(LoggerTest, PagesAreLoggedWhenAnsweredWithHtml) {
  auto info = Request(Get("/index.html", 40001));
  EXPECT_EQ(info.Url, "http://www.example.com/index.html");
  EXPECT_EQ(info.TcpPort, 80);
  Request(Get("/moved", 40002));
  Request(Get("/logo.png", 40003));                  // static resources are not pending
  Request(Get("/" + std::string(200, 'x'), 40004));  // nor overlong URLs
  Request(Get("/picture", 40005));
  EXPECT_EQ(logger_.PendingUrls().size(), 3u);

  Response(40002, "HTTP/1.1 301 Moved\r\nContent-Type: text/html\r\n\r\n");
  Response(40001, "HTTP/1.1 200 OK\r\nFoo: 1\r\n\r\n", Ip(6, 6, 6, 6));  // another server
  EXPECT_EQ(logger_.PendingUrls().size(), 3u);
  Response(40005, "http/1.1 200 ok\r\ncontent-type: image/jpeg\r\n\r\n");
  EXPECT_EQ(logger_.PendingUrls().size(), 2u);  // matched: gone, but no line
  Response(40001, "HTTP/1.0 200 OK\r\nContent-Type: Text/HTML\r\n\r\n");
  EXPECT_EQ(logger_.PendingUrls().size(), 1u);
  EXPECT_EQ(logger_.DumpText(fs_), "04/03/2026*09:05:07*http://www.example.com/index.html\r\n");
}

TEST_F(LoggerTest, TheSamePageIsNotLoggedTwiceWithinTenLines) {
  logger_.LogUrl(kWeb, "http://a.example/", false);
  logger_.LogUrl(kWeb, "http://a.example/", false);
  EXPECT_EQ(logger_.Records().size(), 1u);
  for (int i = 0; i < 9; ++i) logger_.LogUrl(kWeb, "http://b.example/" + std::to_string(i), false);
  logger_.LogUrl(kWeb, "http://a.example/", false);
  EXPECT_EQ(logger_.Records().size(), 10u);  // still among the last 10
  logger_.LogUrl(kWeb, "http://c.example/", false);
  logger_.LogUrl(kWeb, "http://a.example/", false);
  EXPECT_EQ(logger_.Records().size(), 12u);
  // From the router log with https: printed as address and port, not as URL.
  logger_.LogUrl(Ip(4, 3, 2, 1), "https://secure.example/", true);
  const std::string text = logger_.DumpText(fs_);
  EXPECT_NE(text.find("*4.3.2.1:TCP:443\r\n"), std::string::npos);
}

TEST_F(LoggerTest, PendingRequestsAndLinesAreBounded) {
  for (uint16_t port = 1000; port < 1000 + 3 * TLogger::kMaxPendingUrls; ++port)
    Request(Get("/p" + std::to_string(port), port));
  EXPECT_EQ(logger_.PendingUrls().size(), TLogger::kMaxPendingUrls);
  EXPECT_EQ(logger_.PendingUrls().back().SourcePort, 1000 + 3 * TLogger::kMaxPendingUrls - 1);
  // A match trims the pending list to 10.
  Response(logger_.PendingUrls().back().SourcePort,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(logger_.PendingUrls().size(), TLogger::kPendingAfterMatch);

  logger_.LogOnlyHTTP = false;
  for (uint32_t i = 0; i < TLogger::kMaxRecords + 5; ++i)
    logger_.LogUrl(i, "http://x.example/", false);
  EXPECT_EQ(logger_.Records().size(), TLogger::kMaxRecords);
  EXPECT_EQ(logger_.Records().back().RemoteAddress, TLogger::kMaxRecords + 4);
}

}  // namespace
}  // namespace qw
