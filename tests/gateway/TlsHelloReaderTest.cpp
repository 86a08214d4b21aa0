#include "gateway/TlsHelloReader.h"

#include <gtest/gtest.h>

#include "gateway/FilterRequest.h"
#include "gateway/GatewayFrames.h"
#include "support/TlsClientHello.h"

namespace qw {
namespace {

constexpr uint32_t kFirstSequence = 5000;

// A segment of the device's connection from `port` to 443: `bytes` at stream offset `at`.
std::vector<uint8_t> Segment(const std::string& bytes, size_t at, uint16_t port = 40000,
                             uint8_t flags = 0x18) {
  test::FrameSpec spec;
  spec.sourcePort = port;
  spec.destinationPort = 443;
  spec.payload = bytes;
  std::vector<uint8_t> f = test::BuildFrame(spec);
  test::Put32(f, 38, kFirstSequence + static_cast<uint32_t>(at));
  f[47] = flags;
  return f;
}

std::string NameOf(TTlsHelloReader& reader, std::vector<uint8_t> f) {
  return reader.ServerName(TFrameView(f.data(), f.size()));
}

TEST(TlsHelloReader, TheNameIsReadWhereverTheClientHelloIsCut) {
  const std::string hello = test::TlsClientHello("WWW.Evil.net");
  for (size_t cut = 1; cut < hello.size(); ++cut) {
    TTlsHelloReader reader;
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
TEST(TlsHelloReader, RetransmissionsAndGapsAreHandledInSequence) {
  const std::string hello = test::TlsClientHello("bank.com.evil.net");
  const size_t a = 20, b = hello.find("evil") + 2;
  TTlsHelloReader reader;
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(0, a), 0)), "");
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(b), b)), "");       // ahead of a gap: ignored
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(0, a), 0)), "");    // sent again
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(10, a), 10)), "");  // overlaps, adds 10
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(a + 10, b - a - 10), a + 10)), "");
  EXPECT_EQ(NameOf(reader, Segment(hello.substr(b), b)), "bank.com.evil.net");
}

// A refused connection's later segments, a retransmission of the name's too, carry the
// refused name; a new SYN from the port starts afresh.
TEST(TlsHelloReader, ARefusedConnectionStaysRefusedUntilANewOne) {
  const std::string hello = test::TlsClientHello("evil.net");
  const size_t cut = 30;
  TTlsHelloReader reader;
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

TEST(TlsHelloReader, WhatIsKeptIsBounded) {
  TTlsHelloReader reader;
  // Other data, a ClientHello without a name, and one whole in its segment keep nothing.
  EXPECT_EQ(NameOf(reader, Segment("GET / HTTP/1.1\r\n", 0)), "");
  EXPECT_EQ(NameOf(reader, Segment(test::TlsClientHello(""), 0, 40001)), "");
  EXPECT_EQ(NameOf(reader, Segment(test::TlsClientHello("a.example"), 0, 40002)), "a.example");
  EXPECT_EQ(reader.Connections(), 0u);
  // Connections waiting for their names: the oldest makes room for the newest.
  const std::string start = test::TlsClientHello("x.example").substr(0, 10);
  for (uint16_t port = 1; port <= TTlsHelloReader::kMaxConnections + 4; ++port)
    EXPECT_EQ(NameOf(reader, Segment(start, 0, port)), "");
  EXPECT_EQ(reader.Connections(), TTlsHelloReader::kMaxConnections);
  // A ClientHello whose name would come after 16,000 bytes of padding is given up once
  // the bound is reached.
  auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  const std::string padding = u16(0x0015) + u16(16000) + std::string(16000, '\0');
  std::string body = "\x03\x03" + std::string(32, '*') + std::string(1, '\0') + u16(2) +
                     "\x13\x01" + "\x01" + std::string(1, '\0') + u16(padding.size()) + padding;
  const std::string handshake = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
  const std::string padded = "\x16\x03\x01" + u16(handshake.size()) + handshake;
  TTlsHelloReader one;
  size_t at = 0;
  for (; at < TTlsHelloReader::kMaxHelloBytes - 1000; at += 1000) {
    EXPECT_EQ(NameOf(one, Segment(padded.substr(at, 1000), at)), "");
    EXPECT_EQ(one.Connections(), 1u) << at;
  }
  EXPECT_EQ(NameOf(one, Segment(padded.substr(at, 1000), at)), "");
  EXPECT_EQ(one.Connections(), 0u);
}

TEST(TlsHelloReader, AClientHelloOverTwoRecordsIsRead) {
  const std::string hello = test::TlsClientHello("two.records.example");
  const std::string body = hello.substr(5);
  const size_t half = body.size() / 2;
  auto record = [](const std::string& part) {
    return std::string("\x16\x03\x01", 3) + static_cast<char>(part.size() >> 8) +
           static_cast<char>(part.size() & 0xFF) + part;
  };
  const std::string two = record(body.substr(0, half)) + record(body.substr(half));
  std::string name;
  EXPECT_EQ(ReadTlsServerName(two, &name), TTlsNameRead::kName);
  EXPECT_EQ(name, "two.records.example");
  EXPECT_EQ(ReadTlsServerName(two.substr(0, half), &name), TTlsNameRead::kMore);
  EXPECT_EQ(ReadTlsServerName("", &name), TTlsNameRead::kMore);
  EXPECT_EQ(ReadTlsServerName(test::TlsClientHello(""), &name), TTlsNameRead::kNone);
  EXPECT_EQ(ReadTlsServerName("\x17\x03\x03\x00\x01x", &name), TTlsNameRead::kNone);
}

}  // namespace
}  // namespace qw
