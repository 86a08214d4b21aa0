#include "gateway/ConnectionHeadReader.h"

#include <gtest/gtest.h>

#include "gateway/FilterRequest.h"
#include "gateway/GatewayFrames.h"
#include "support/TlsClientHello.h"

namespace qw {
namespace {

constexpr uint32_t kFirstSequence = 5000;

// A segment of the device's connection from `port` to 443 (or `to`): `bytes` at stream
// offset `at`.
std::vector<uint8_t> Segment(const std::string& bytes, size_t at, uint16_t port = 40000,
                             uint8_t flags = 0x18, uint16_t to = 443) {
  test::FrameSpec spec;
  spec.sourcePort = port;
  spec.destinationPort = to;
  spec.payload = bytes;
  std::vector<uint8_t> f = test::BuildFrame(spec);
  test::Put32(f, 38, kFirstSequence + static_cast<uint32_t>(at));
  f[47] = flags;
  return f;
}

std::string NameOf(TConnectionHeadReader& reader, std::vector<uint8_t> f) {
  return reader.Name(TFrameView(f.data(), f.size()));
}

TEST(ConnectionHeadReaderTls, TheNameIsReadWhereverTheClientHelloIsCut) {
  const std::string hello = test::TlsClientHello("WWW.Evil.net");
  for (size_t cut = 1; cut < hello.size(); ++cut) {
    TConnectionHeadReader reader = TConnectionHeadReader::TlsHellos();
    const std::string first = NameOf(reader, Segment(hello.substr(0, cut), 0));
    const std::string second = NameOf(reader, Segment(hello.substr(cut), cut));
    EXPECT_EQ(first.empty() ? second : first, "www.evil.net") << cut;
    EXPECT_TRUE(first.empty() || second.empty()) << cut;
    std::vector<uint8_t> f = Segment(hello.substr(cut), cut);
    reader.Decided(TFrameView(f.data(), f.size()), true);
    EXPECT_EQ(reader.Connections(), 0u) << cut;  // an allowed connection is forgotten
  }
}

// Three segments, the middle one sent twice and once overlapping: what follows in order
// extends the kept bytes, what does not is left aside.
TEST(ConnectionHeadReaderTls, RetransmissionsAndGapsAreHandledInSequence) {
  const std::string hello = test::TlsClientHello("bank.com.evil.net");
  const size_t a = 20, b = hello.find("evil") + 2;
  TConnectionHeadReader reader = TConnectionHeadReader::TlsHellos();
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(0, a), 0)), "");
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(b), b)), "");       // ahead of a gap: ignored
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(0, a), 0)), "");    // sent again
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(10, a), 10)), "");  // overlaps, adds 10
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(a + 10, b - a - 10), a + 10)), "");
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(b), b)), "bank.com.evil.net");
}

// A refused connection's later segments, a retransmission of the name's too, carry the
// refused name; a new SYN from the port starts afresh.
TEST(ConnectionHeadReaderTls, ARefusedConnectionStaysRefusedUntilANewOne) {
  const std::string hello = test::TlsClientHello("evil.net");
  const size_t cut = 30;
  TConnectionHeadReader reader = TConnectionHeadReader::TlsHellos();
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(0, cut), 0)), "");
  std::vector<uint8_t> rest = Segment(hello.substr(cut), cut);
  EXPECT_EQ(NameOf(reader, rest), "evil.net");
  reader.Decided(TFrameView(rest.data(), rest.size()), false);
  EXPECT_EQ(NameOf(reader, rest), "evil.net");
  EXPECT_EQ(NameOf(reader, Segment("more", hello.size())), "evil.net");
  EXPECT_EQ(NameOf(reader, Segment("", 0, 40000, 0x02)), "");  // SYN
  EXPECT_EQ(reader.Connections(), 0u);
  EXPECT_EQ(NameOf(reader, Segment("\x17\x03\x03 data", 0)), "");
}

TEST(ConnectionHeadReaderTls, WhatIsKeptIsBounded) {
  TConnectionHeadReader reader = TConnectionHeadReader::TlsHellos();
  // Other data, a ClientHello without a name, and one whole in its segment keep nothing.
  EXPECT_EQ(NameOf(reader, Segment("GET / HTTP/1.1\r\n", 0)), "");
  EXPECT_EQ(NameOf(reader, Segment(test::TlsClientHello(""), 0, 40001)), "");
  EXPECT_EQ(NameOf(reader, Segment(test::TlsClientHello("a.example"), 0, 40002)), "a.example");
  EXPECT_EQ(reader.Connections(), 0u);
  // Connections waiting for their names: the oldest makes room for the newest.
  const std::string start = test::TlsClientHello("x.example").substr(0, 10);
  for (uint16_t port = 1; port <= TConnectionHeadReader::kMaxConnections + 4; ++port)
    EXPECT_EQ(NameOf(reader, Segment(start, 0, port)), "");
  EXPECT_EQ(reader.Connections(), TConnectionHeadReader::kMaxConnections);
  // A ClientHello whose name would come after 16,000 bytes of padding is given up once
  // the bound is reached.
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  const std::string padding = u16(0x0015) + u16(16000) + std::string(16000, '\0');
  std::string body = "\x03\x03" + std::string(32, '*') + std::string(1, '\0') + u16(2) +
                     "\x13\x01" + "\x01" + std::string(1, '\0') + u16(padding.size()) + padding;
  const std::string handshake = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
  const std::string padded = "\x16\x03\x01" + u16(handshake.size()) + handshake;
  TConnectionHeadReader one = TConnectionHeadReader::TlsHellos();
  size_t at = 0;
  for (; at < TConnectionHeadReader::kMaxHeadBytes - 1000; at += 1000) {
    EXPECT_EQ(NameOf(one, Segment(padded.substr(at, 1000), at)), "");
    EXPECT_EQ(one.Connections(), 1u) << at;
  }
  EXPECT_EQ(NameOf(one, Segment(padded.substr(at, 1000), at)), "");
  EXPECT_EQ(one.Connections(), 0u);
}

TEST(ConnectionHeadReaderTls, AClientHelloOverTwoRecordsIsRead) {
  const std::string hello = test::TlsClientHello("two.records.example");
  const std::string body = hello.substr(5);
  const size_t half = body.size() / 2;
  auto record = [](const std::string& part) {
    return std::string("\x16\x03\x01", 3) + static_cast<char>(part.size() >> 8) +
           static_cast<char>(part.size() & 0xFF) + part;
  };
  const std::string two = record(body.substr(0, half)) + record(body.substr(half));
  std::string name;
  EXPECT_EQ(ReadTlsServerName(two, &name), THeadRead::kName);
  EXPECT_EQ(name, "two.records.example");
  EXPECT_EQ(ReadTlsServerName(two.substr(0, half), &name), THeadRead::kMore);
  EXPECT_EQ(ReadTlsServerName("", &name), THeadRead::kMore);
  EXPECT_EQ(ReadTlsServerName(test::TlsClientHello(""), &name), THeadRead::kNone);
  EXPECT_EQ(ReadTlsServerName("\x17\x03\x03\x00\x01x", &name), THeadRead::kNone);
}

// The same reading for HTTP request heads on port 80.
std::vector<uint8_t> HttpSegment(const std::string& bytes, size_t at, uint16_t port = 40000) {
  return Segment(bytes, at, port, 0x18, 80);
}

TEST(ConnectionHeadReaderHttp, TheUrlIsReadWhereverTheHeadIsCut) {
  const std::string head =
      "GET /News HTTP/1.1\r\nUser-Agent: probe\r\nHost: WWW.Evil.example\r\nAccept: */*\r\n\r\n";
  for (size_t cut = 1; cut < head.size(); ++cut) {
    TConnectionHeadReader reader = TConnectionHeadReader::HttpRequests();
    const std::string first = NameOf(reader, HttpSegment(head.substr(0, cut), 0));
    const std::string second = NameOf(reader, HttpSegment(head.substr(cut), cut));
    EXPECT_EQ(first.empty() ? second : first, "www.evil.example/news") << cut;
    EXPECT_TRUE(first.empty() || second.empty()) << cut;
    std::vector<uint8_t> f = HttpSegment(head.substr(cut), cut);
    reader.Decided(TFrameView(f.data(), f.size()), true);
    EXPECT_EQ(reader.Connections(), 0u) << cut;
  }
}

TEST(ConnectionHeadReaderHttp, WhatIsKeptIsBounded) {
  TConnectionHeadReader reader = TConnectionHeadReader::HttpRequests();
  // Data, a head without a host, and a whole head keep nothing.
  EXPECT_EQ(NameOf(reader, HttpSegment("user=a&password=b", 0)), "");
  EXPECT_EQ(NameOf(reader, HttpSegment("\x16\x03\x01 hello", 0, 40001)), "");
  EXPECT_EQ(NameOf(reader, HttpSegment("GET / HTTP/1.0\r\n\r\n", 0, 40002)), "");
  EXPECT_EQ(NameOf(reader, HttpSegment("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", 0, 40003)),
            "a.example/");
  EXPECT_EQ(reader.Connections(), 0u);
  // A head that ends without a host is forgotten once it ends.
  EXPECT_EQ(NameOf(reader, HttpSegment("GET / HTTP/1.1\r\nX: 1\r\n", 0, 40004)), "");
  EXPECT_EQ(reader.Connections(), 1u);
  EXPECT_EQ(NameOf(reader, HttpSegment("Y: 2\r\n\r\nHost: late\r\n", 22, 40004)), "");
  EXPECT_EQ(reader.Connections(), 0u);
  // Heads waiting for their hosts: the oldest makes room for the newest.
  for (uint16_t port = 1; port <= TConnectionHeadReader::kMaxConnections + 4; ++port)
    EXPECT_EQ(NameOf(reader, HttpSegment("POST /upload HTT", 0, port)), "");
  EXPECT_EQ(reader.Connections(), TConnectionHeadReader::kMaxConnections);
  // A host that would come after 8 KB of other headers is given up at the bound.
  TConnectionHeadReader one = TConnectionHeadReader::HttpRequests();
  std::string padded = "GET / HTTP/1.1\r\n";
  while (padded.size() < 2 * TConnectionHeadReader::kMaxHeadBytes) padded += "X-Pad: aaaaaaaa\r\n";
  padded += "Host: evil.example\r\n\r\n";
  size_t at = 0;
  for (; at + 1000 < TConnectionHeadReader::kMaxHeadBytes; at += 1000) {
    EXPECT_EQ(NameOf(one, HttpSegment(padded.substr(at, 1000), at)), "");
    EXPECT_EQ(one.Connections(), 1u) << at;
  }
  EXPECT_EQ(NameOf(one, HttpSegment(padded.substr(at, 1000), at)), "");
  EXPECT_EQ(one.Connections(), 0u);
}

}  // namespace
}  // namespace qw
