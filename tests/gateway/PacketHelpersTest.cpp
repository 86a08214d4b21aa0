#include "gateway/PacketHelpers.h"

#include <gtest/gtest.h>

#include <memory>

#include "gateway/GatewayFrames.h"

namespace qw {
namespace {

using test::BuildFrame;
using test::FrameSpec;
using test::Ip;

// A copy of the bytes placed at the very end of a heap block, so that a read one byte
// past them fails under AddressSanitizer.
class TightBuffer {
 public:
  explicit TightBuffer(const std::vector<uint8_t>& bytes, size_t length)
      : block_(new uint8_t[length == 0 ? 1 : length]), length_(length) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(length), block_.get());
  }
  uint8_t* Data() { return block_.get(); }
  size_t Length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t length_;
};

TEST(PacketHelpers, ReadsTheHeadersOfAFrameWithOptions) {
  FrameSpec spec;
  spec.ipOptionWords = 3;  // the transport header starts 32 bytes after the IPv4 header
  spec.tcpOptionWords = 2;
  spec.payload = "GET / HTTP/1.1\r\n";
  auto f = BuildFrame(spec);
  TFrameView view(f.data(), f.size());
  ASSERT_TRUE(view.IsIPv4());
  EXPECT_EQ(view.IpHeaderLength(), 32u);
  ASSERT_TRUE(view.IsTCP());
  EXPECT_EQ(view.SourceAddress(), spec.source);
  EXPECT_EQ(view.DestinationAddress(), spec.destination);
  EXPECT_EQ(view.SourcePort(), 40000);
  EXPECT_EQ(view.DestinationPort(), 80);
  EXPECT_EQ(view.TransportHeaderLength(), 28u);
  EXPECT_EQ(view.Payload(), spec.payload);
}

TEST(PacketHelpers, RefusesWhatIsNotAWholeIPv4Header) {
  auto good = BuildFrame({});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool ipv4;
    bool transport;
  } cases[] = {
      {"as built", [](auto&) {}, true, true},
      {"ARP", [](auto& f) { test::Put16(f, 12, 0x0806); }, false, false},
      {"IPv6 version", [](auto& f) { f[14] = 0x65; }, false, false},
      {"IHL 15 on a 20-byte header",
       [](auto& f) {
         f[14] = 0x4F;
         f.resize(14 + 20);
       },
       false, false},
      {"IHL 4", [](auto& f) { f[14] = 0x44; }, false, false},
      {"total length below the header", [](auto& f) { test::Put16(f, 16, 19); }, false, false},
      {"total length past the frame", [](auto& f) { test::Put16(f, 16, 1500); }, true, true},
      {"total length ends inside the TCP header", [](auto& f) { test::Put16(f, 16, 30); }, true,
       false},
      {"TCP data offset 15 past the packet", [](auto& f) { f[14 + 20 + 12] = 0xF0; }, true, false},
      {"TCP data offset 4", [](auto& f) { f[14 + 20 + 12] = 0x40; }, true, false},
      {"later fragment", [](auto& f) { test::Put16(f, 20, 0x0010); }, true, false},
  };
  for (const auto& c : cases) {
    auto f = good;
    c.change(f);
    TightBuffer buffer(f, f.size());
    TFrameView view(buffer.Data(), buffer.Length());
    EXPECT_EQ(view.IsIPv4(), c.ipv4) << c.what;
    EXPECT_EQ(view.IsTCP(), c.transport) << c.what;
    (void)view.Payload();
  }
}

TEST(PacketHelpers, EveryCutOfAFrameStaysWithinTheCapturedBytes) {
  for (uint8_t protocol : {test::kTcp, test::kUdp, test::kIcmp}) {
    FrameSpec spec;
    spec.protocol = protocol;
    spec.ipOptionWords = 1;
    spec.payload = "0123456789abcdef";
    auto f = BuildFrame(spec);
    for (size_t cut = 0; cut <= f.size(); ++cut) {
      TightBuffer buffer(f, cut);
      TFrameView view(buffer.Data(), buffer.Length());
      EXPECT_EQ(view.IsIPv4(), cut >= 14 + 24) << cut;
      const std::string_view payload = view.Payload();
      EXPECT_LE(payload.size(), spec.payload.size());
      EXPECT_EQ(payload, std::string_view(spec.payload).substr(0, payload.size()));
      view.SetSourceAddress(Ip(10, 0, 0, 1));  // rewriting a cut frame stays inside it too
      view.SetDestinationMac({1, 2, 3, 4, 5, 6});
      (void)view.RecomputeTransportChecksum();
    }
  }
}

TEST(PacketHelpers, PaddingAfterThePacketIsNotPayload) {
  FrameSpec spec;
  spec.protocol = test::kUdp;
  spec.payload = "ab";
  auto f = BuildFrame(spec);
  f.resize(60, 0xEE);  // Ethernet minimum frame
  TFrameView view(f.data(), f.size());
  EXPECT_EQ(view.Payload(), "ab");
  EXPECT_EQ(view.IpCapturedLength(), 20u + 8 + 2);
}

TEST(PacketHelpers, ABareSegmentHasNoPayload) {
  auto f = BuildFrame({});
  EXPECT_TRUE(TFrameView(f.data(), f.size()).Payload().empty());
}

TEST(PacketHelpers, AddressChangesKeepEveryChecksumRight) {
  FrameSpec tcp, udp, udpNoSum, odd, icmp;
  udp.protocol = udpNoSum.protocol = test::kUdp;
  udpNoSum.udpChecksum = false;
  tcp.payload = udp.payload = udpNoSum.payload = "hello";
  odd.payload = "odd";  // odd segment length: last byte padded with a zero low byte
  icmp.protocol = test::kIcmp;
  for (const FrameSpec& spec : {tcp, udp, udpNoSum, odd, icmp}) {
    for (uint32_t to : {Ip(203, 0, 113, 7), Ip(0, 0, 0, 0), Ip(255, 255, 255, 255)}) {
      auto f = BuildFrame(spec);
      TFrameView view(f.data(), f.size());
      view.SetSourceAddress(to);
      view.SetDestinationAddress(Ip(10, 1, 2, 3));
      EXPECT_EQ(view.SourceAddress(), to);
      EXPECT_TRUE(test::IpChecksumValid(f));
      EXPECT_TRUE(test::TransportChecksumValid(f)) << int(spec.protocol) << " " << to;
      if (!spec.udpChecksum) {
        EXPECT_EQ(test::Get16(f, 14 + 20 + 6), 0);
      }
      // The full recomputation agrees with the incremental one.
      auto copy = f;
      TFrameView again(copy.data(), copy.size());
      again.RecomputeIpChecksum();
      if (spec.udpChecksum) (void)again.RecomputeTransportChecksum();
      EXPECT_EQ(copy, f);
    }
  }
}

TEST(PacketHelpers, ACutFrameIsRewrittenWithTheChecksumOfTheWholeSegment) {
  FrameSpec spec;
  spec.payload = std::string(1400, 'x');
  auto whole = BuildFrame(spec);
  auto cut = std::vector<uint8_t>(whole.begin(), whole.begin() + 200);
  TFrameView wholeView(whole.data(), whole.size()), cutView(cut.data(), cut.size());
  wholeView.SetSourceAddress(Ip(198, 51, 100, 1));
  cutView.SetSourceAddress(Ip(198, 51, 100, 1));
  EXPECT_TRUE(test::TransportChecksumValid(whole));
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
  EXPECT_FALSE(cutView.RecomputeTransportChecksum());  // the sum of missing bytes is unknown
}

TEST(PacketHelpers, StrToIPReadsGroupsAndRefusesPartsAbove255) {
  struct Case {
    const char* text;
    uint32_t value;
  } good[] = {{"1.2.3.4", Ip(1, 2, 3, 4)},
              {"10.0.0", Ip(10, 0, 0, 0)},
              {"", 0},
              {"255.255.255.255", 0xFFFFFFFFu},
              {"192.168.1.1/24", Ip(192, 168, 1, 1)},
              {"7", Ip(7, 0, 0, 0)}};
  for (const auto& c : good) EXPECT_EQ(StrToIP(c.text), c.value) << c.text;
  for (const char* bad : {"256.1.1.1", "1.2.3.999", "1..2.3", " 1.2.3.4", "a.b.c.d", "1.2.3.0400"})
    EXPECT_THROW(StrToIP(bad), EConvertError) << bad;
  EXPECT_EQ(IPToStr(Ip(192, 168, 1, 37)), "192.168.1.37");
}

TEST(PacketHelpers, MacTexts) {
  const TMacAddress mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(MacToStr(mac), "001A2B-3C4D5E");
  for (const char* text :
       {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a2b3c4d5e", "001A2B-3C4D5E"})
    EXPECT_EQ(StrToMac(text), mac) << text;
  for (const char* bad : {"00:1a:2b:3c:4d", "zz:1a:2b:3c:4d:5e", "", "0:1:2:3:4:5"})
    EXPECT_THROW(StrToMac(bad), EConvertError) << bad;
  TMacAddress cleared = mac;
  ClearMac(cleared);
  EXPECT_EQ(MacToStr(cleared), "000000-000000");
  EXPECT_FALSE(SameMac(cleared, mac));
}

TEST(PacketHelpers, ParseIPOctets) {
  struct Case {
    const char* text;
    uint8_t fourth, third;
  } cases[] = {{"192.168.1.37", 37, 1},
               {" 10.0.250.3 ", 3, 250},
               {"nothing", 0, 0},
               {"1.2.300.4", 0, 0},
               {"", 0, 0},
               {".5", 0, 0}};
  for (const auto& c : cases) {
    uint8_t fourth = 99, third = 99;
    ParseIPOctets(c.text, fourth, third);
    EXPECT_EQ(fourth, c.fourth) << c.text;
    EXPECT_EQ(third, c.third) << c.text;
  }
}

// The MSS option of a SYN, at an even or an odd place among the options, is lowered with
// its checksum; a lower one, or a segment that is no SYN, is left alone.
TEST(PacketHelpers, ClampsTheMssOfASynWhereverItsOptionSits) {
  for (size_t at : {20u, 21u}) {
    for (uint16_t mss : {1460, 1200}) {
      test::FrameSpec spec;
      spec.tcpOptionWords = 2;  // NOPs, the MSS option written over them
      auto f = test::BuildFrame(spec);
      const size_t l4 = 34;
      f[l4 + 13] = 0x02;
      f[l4 + at] = 2;
      f[l4 + at + 1] = 4;
      test::Put16(f, l4 + at + 2, mss);
      test::Put16(f, l4 + 16, 0);
      test::Put16(f, l4 + 16,
                  static_cast<uint16_t>(~test::ReferenceSum(test::PseudoHeaderAndSegment(f))));
      TFrameView view(f.data(), f.size());
      EXPECT_EQ(view.ClampTcpMss(1360), mss > 1360) << at;
      EXPECT_EQ(test::Get16(f, l4 + at + 2), std::min<uint16_t>(mss, 1360)) << at;
      EXPECT_EQ(f[l4 + at + 1], 4);
      EXPECT_TRUE(test::TransportChecksumValid(f)) << at;
      f[l4 + 13] = 0x10;  // no SYN
      TFrameView ack(f.data(), f.size());
      EXPECT_FALSE(ack.ClampTcpMss(500));
    }
  }
}

TEST(PacketHelpers, PortsIdentifiersAndTtlChangeWithTheirChecksums) {
  for (uint8_t protocol : {test::kTcp, test::kUdp, test::kIcmp}) {
    test::FrameSpec spec;
    spec.protocol = protocol;
    spec.payload = "abc";
    auto f = test::BuildFrame(spec);
    TFrameView view(f.data(), f.size());
    view.SetSourcePort(1234);
    view.SetDestinationPort(4321);
    view.SetIcmpIdentifier(0x5151);
    view.DecrementTtl();
    EXPECT_EQ(view.Ttl(), 63);
    EXPECT_TRUE(test::IpChecksumValid(f));
    EXPECT_TRUE(test::TransportChecksumValid(f)) << int(protocol);
    if (protocol == test::kIcmp) {
      EXPECT_EQ(view.IcmpIdentifier(), 0x5151);
    } else {
      EXPECT_EQ(view.SourcePort(), 1234);
      EXPECT_EQ(view.DestinationPort(), 4321);
    }
  }
}

// The way out of a narrow adapter cuts what is too large for it as a router does, and
// passes or drops the rest.
TEST(PacketHelpers, TheFragmentingSenderCutsWhatIsTooLargeAsARouterDoes) {
  struct Case {
    const char* name;
    size_t mtu;
    size_t payload;
    uint16_t fragment;  // the packet's own flags and offset word
    int ipOptionWords;  // filled with the options below when 3
    size_t cutTo;       // bytes captured of the frame (0: all)
    bool ethernetOnly;  // not IPv4
    size_t pieces;      // frames sent
  };
  const std::vector<Case> cases = {
      {"fits", 1400, 1372, 0, 0, 0, false, 1},
      {"three pieces", 1400, 3000, 0, 0, 0, false, 3},
      {"options copied only where marked", 600, 1200, 0, 3, 0, false, 3},
      {"a fragment cut again keeps its offset and more-fragments", 1000, 2000, 0x2000 | 100, 0, 0,
       false, 3},
      {"the last fragment cut again ends the packet", 1000, 1500, 50, 0, 0, false, 2},
      {"don't fragment: dropped", 1400, 3000, 0x4000, 0, 0, false, 0},
      {"not captured whole: dropped", 1400, 3000, 0, 0, 2000, false, 0},
      {"not IPv4: as it is", 1400, 3000, 0, 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSpec spec;
    spec.protocol = test::kUdp;
    spec.payload.resize(c.payload);
    for (size_t i = 0; i < c.payload; ++i) spec.payload[i] = static_cast<char>(i * 13 + 1);
    spec.fragment = c.fragment;
    spec.ipOptionWords = c.ipOptionWords;
    std::vector<uint8_t> f = BuildFrame(spec);
    if (c.ipOptionWords == 3) {
      // Router alert (copied), record route (not copied), one no-operation.
      const uint8_t options[12] = {0x94, 4, 0, 0, 0x07, 7, 4, 0, 0, 0, 0, 0x01};
      std::copy(options, options + 12, f.begin() + 34);
      TFrameView(f.data(), f.size()).RecomputeIpChecksum();
    }
    if (c.ethernetOnly) test::Put16(f, 12, 0x0806);
    if (c.cutTo != 0) f.resize(c.cutTo);
    test::RecordingSender adapter;
    TFragmentingSender out(&adapter, static_cast<uint32_t>(c.mtu));
    out.SendRawFrame(f.data(), f.size());
    ASSERT_EQ(adapter.sent.size(), c.pieces);
    if (c.pieces < 2) {
      if (c.pieces == 1) {
        EXPECT_EQ(adapter.sent[0], f);
      }
      continue;
    }
    const size_t ihl = test::IpHeaderLength(f);
    size_t offset = (c.fragment & 0x1FFFu) * 8;
    std::vector<uint8_t> data;
    for (size_t i = 0; i < adapter.sent.size(); ++i) {
      const std::vector<uint8_t>& p = adapter.sent[i];
      const size_t pieceIhl = test::IpHeaderLength(p);
      const size_t total = test::Get16(p, 16);
      const bool last = i + 1 == adapter.sent.size();
      EXPECT_TRUE(std::equal(f.begin(), f.begin() + 14, p.begin())) << "the Ethernet header";
      EXPECT_TRUE(test::IpChecksumValid(p)) << i;
      EXPECT_LE(total, c.mtu) << i;
      EXPECT_EQ(p.size(), 14 + total) << i;
      for (size_t at : {15u, 18u, 19u, 22u, 23u, 26u, 27u, 28u, 29u, 30u, 31u, 32u, 33u})
        EXPECT_EQ(p[at], f[at]) << "header byte " << at << " of piece " << i;
      EXPECT_EQ((test::Get16(p, 20) & 0x1FFFu) * 8u, offset) << i;
      EXPECT_EQ((test::Get16(p, 20) & 0x2000) != 0, !last || (c.fragment & 0x2000) != 0) << i;
      EXPECT_EQ(test::Get16(p, 20) & 0x4000, 0) << i;
      if (!last) {
        EXPECT_EQ((total - pieceIhl) % 8, 0u) << i;
      }
      if (c.ipOptionWords == 3) {
        // The first keeps every option; the later ones the router alert alone.
        const std::vector<uint8_t> options(p.begin() + 34, p.begin() + 14 + pieceIhl);
        EXPECT_EQ(options, i == 0 ? std::vector<uint8_t>(f.begin() + 34, f.begin() + 14 + ihl)
                                  : std::vector<uint8_t>({0x94, 4, 0, 0}))
            << i;
      }
      data.insert(data.end(), p.begin() + static_cast<long>(14 + pieceIhl), p.end());
      offset += total - pieceIhl;
    }
    EXPECT_TRUE(data == std::vector<uint8_t>(f.begin() + static_cast<long>(14 + ihl), f.end()))
        << "the pieces put together are the packet's data";
  }
}

}  // namespace
}  // namespace qw
