#include "gateway/FilterRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "gateway/GatewayFrames.h"
#include "support/TlsClientHello.h"

namespace qw {
namespace {

using test::Ip;

TEST(FilterRequest, AnEntryCoversItsHostAndSubdomainsAtALabelBoundary) {
  struct Case {
    const char* entry;
    const char* url;
    bool hostOnly;
    bool covered;
  } cases[] = {
      {"bank.com", "bank.com/", false, true},
      {"bank.com", "bank.com", false, true},
      {"bank.com", "www.bank.com/login", false, true},
      {"bank.com", "a.b.bank.com/", false, true},
      {"bank.com", "bank.com:8080/x", false, true},
      {"bank.com", "bank.com./", false, true},  // the root's dot
      {"bank.com", "bank.com.evil.net/", false, false},
      {"bank.com", "bank.community.example/", false, false},
      {"bank.com", "mybank.com/", false, false},
      {"bank.com", "evil.net/bank.com", false, false},
      {"www.bank.com", "bank.com/", false, false},  // the entry without its first label
      {"bank.com/private", "bank.com/private/a", false, true},
      {"bank.com/private", "www.bank.com/private", false, true},
      {"bank.com/private", "bank.com/public", false, false},
      {"bank.com/private", "bank.com", true, true},  // a server name: the host decides
      {"bank.com:8080", "bank.com:8080/", false, true},
      {"bank.com:8080", "bank.com/", false, false},
      {"bank.com", "bank.com.evil.net", true, false},
      {"", "bank.com/", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FilterEntryCovers(c.entry, c.url, c.hostOnly), c.covered)
        << c.entry << " / " << c.url << (c.hostOnly ? " (host only)" : "");
}

// Every prefix of a request head needs more until its Host line has ended; a table of
// what is no request, or a head without a host, with kNone.
TEST(FilterRequest, AHeadIsReadFromEveryPrefix) {
  const std::string head =
      "POST /a HTTP/1.1\r\nUser-Agent: x\r\nhost: Shop.Example\r\nX: y\r\n\r\n";
  const size_t named = head.find("Example\r\n") + 9;
  for (size_t length = 0; length <= head.size(); ++length) {
    // Each prefix in a buffer of its own size: a read past its end is caught.
    std::unique_ptr<char[]> buffer(new char[std::max<size_t>(length, 1)]);
    std::copy(head.begin(), head.begin() + static_cast<long>(length), buffer.get());
    std::string url;
    const THeadRead read = ReadRequestUrl(std::string_view(buffer.get(), length), &url);
    EXPECT_EQ(read, length < named ? THeadRead::kMore : THeadRead::kName) << length;
    if (read == THeadRead::kName) {
      EXPECT_EQ(url, "shop.example/a");
    }
  }
  struct Case {
    const char* stream;
    THeadRead read;
  } cases[] = {
      {"get / HTTP/1.1\r\n", THeadRead::kNone},  // no method token
      {"GeT", THeadRead::kNone},
      {"GET / FTP/1.0\r\nHost: a\r\n", THeadRead::kNone},  // no HTTP version
      {"GET /\r\n", THeadRead::kNone},
      {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", THeadRead::kNone},  // ended without a host
      {"GET / HTTP/1.1\r\nHost: \r\n", THeadRead::kNone},    // an empty host
      {"GET / HTTP/1.1\r\nHost: ev", THeadRead::kMore},      // the host line is cut
      {"GET http://a.example/x HTTP/1.1\r\n", THeadRead::kName},
      {"\x16\x03\x01", THeadRead::kNone},
  };
  for (const Case& c : cases) {
    std::string url;
    EXPECT_EQ(ReadRequestUrl(c.stream, &url), c.read) << c.stream;
  }
}

TEST(FilterRequest, EveryRequestMethodGivesItsUrl) {
  struct Case {
    const char* payload;
    const char* url;
  } cases[] = {
      {"GET /a/b?c=1 HTTP/1.1\r\nHost: Bank.COM\r\n\r\n", "bank.com/a/b?c=1"},
      {"POST /login HTTP/1.1\r\nUser-Agent: x\r\nhost: bank.com:8080\r\n\r\nuser=a",
       "bank.com:8080/login"},
      {"PUT /f HTTP/1.1\r\nHOST:evil.net\r\n\r\n", "evil.net/f"},
      {"DELETE /f HTTP/1.0\r\nHost: evil.net\r\n\r\n", "evil.net/f"},
      {"OPTIONS * HTTP/1.1\r\nHost: evil.net\r\n\r\n", "evil.net/*"},
      {"GET http://Proxy.Example/x HTTP/1.1\r\nHost: other\r\n\r\n", "proxy.example/x"},
      {"GET / HTTP/1.1\r\n\r\n", ""},                                // no host
      {"GET / HTTP/1.1\r\nX: y\r\n\r\nHost: late.example\r\n", ""},  // in the body
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", ""},                     // no method token
      {"\x16\x03\x01 binary", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterRequestUrl(c.payload), c.url) << c.payload;
}

TEST(FilterRequest, TheServerNameOfAClientHello) {
  const std::string hello = test::TlsClientHello("WWW.Bank.com");
  EXPECT_EQ(TlsServerName(hello), "www.bank.com");
  EXPECT_EQ(TlsServerName(test::TlsClientHello("")), "");  // no server name extension
  // Cut anywhere before the name ends: no name, no read past the end.
  const size_t nameEnd = hello.find("WWW.Bank.com") + 12;
  for (size_t cut = 0; cut < nameEnd; ++cut)
    EXPECT_EQ(TlsServerName(std::string_view(hello).substr(0, cut)), "") << cut;
  std::string notHandshake = hello;
  notHandshake[0] = 0x17;
  EXPECT_EQ(TlsServerName(notHandshake), "");
  std::string lying = hello;  // the name's length says more than the record holds
  const size_t name = lying.find("WWW.Bank.com");
  lying[name - 2] = '\xFF';
  lying[name - 1] = '\xFF';
  EXPECT_EQ(TlsServerName(lying), "");
}

TEST(FilterRequest, TheBlockAnswerGoesBackOnTheDevicesConnection) {
  test::FrameSpec spec;
  spec.payload = "POST /x HTTP/1.1\r\nHost: evil.net\r\n\r\nbody";
  std::vector<uint8_t> request = test::BuildFrame(spec);
  test::Put32(request, 14 + 20 + 8, 5000);  // the device acknowledges up to 5000
  TFrameView view(request.data(), request.size());
  const std::string page = BlockPageText("evil.net/<x>");
  EXPECT_NE(page.find("evil.net/&lt;x&gt;"), std::string::npos) << page;

  std::vector<uint8_t> a = BuildBlockAnswer(view, page);
  ASSERT_FALSE(a.empty());
  TFrameView answer(a.data(), a.size());
  ASSERT_TRUE(answer.IsTCP());
  EXPECT_TRUE(test::IpChecksumValid(a));
  EXPECT_TRUE(test::TransportChecksumValid(a));
  EXPECT_EQ(answer.SourceAddress(), spec.destination);
  EXPECT_EQ(answer.DestinationAddress(), spec.source);
  EXPECT_EQ(answer.SourcePort(), 80);
  EXPECT_EQ(answer.DestinationPort(), 40000);
  EXPECT_EQ(answer.DestinationMac(), view.SourceMac());
  EXPECT_EQ(answer.SourceMac(), view.DestinationMac());
  EXPECT_EQ(test::Get32(a, 14 + 20 + 4), 5000u);
  EXPECT_EQ(test::Get32(a, 14 + 20 + 8), 1000u + spec.payload.size());
  EXPECT_EQ(answer.TcpFlags(), 0x19);  // FIN, PSH, ACK
  const std::string_view body = answer.Payload();
  EXPECT_TRUE(body.starts_with("HTTP/1.1 403 Forbidden\r\n")) << body;
  EXPECT_TRUE(body.ends_with(page));

  std::vector<uint8_t> reset = BuildBlockAnswer(view, "");
  TFrameView r(reset.data(), reset.size());
  EXPECT_EQ(r.TcpFlags(), 0x14);  // RST, ACK
  EXPECT_TRUE(r.Payload().empty());
  EXPECT_TRUE(test::TransportChecksumValid(reset));

  spec.protocol = test::kUdp;
  std::vector<uint8_t> udp = test::BuildFrame(spec);
  EXPECT_TRUE(BuildBlockAnswer(TFrameView(udp.data(), udp.size()), page).empty());

  // A URL as long as a head may be (read across segments), of characters that escaping
  // makes six times longer: its page still goes in one frame of an Ethernet MTU.
  const std::string longUrl = "evil.net/" + std::string(8000, '"');
  const std::vector<uint8_t> large = BuildBlockAnswer(view, BlockPageText(longUrl));
  EXPECT_LE(large.size(), 14u + 1500u);
  EXPECT_NE(BlockPageText(longUrl).find("evil.net/&quot;"), std::string::npos);
}

}  // namespace
}  // namespace qw
