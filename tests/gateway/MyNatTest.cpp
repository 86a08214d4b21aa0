#include "gateway/MyNat.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"

namespace qw {
namespace {

using test::BuildFrame;
using test::FrameSpec;
using test::Ip;

const uint32_t kPublic = Ip(203, 0, 113, 1);
const uint32_t kDevice = Ip(192, 168, 1, 10);
const uint32_t kOtherDevice = Ip(192, 168, 1, 11);
const uint32_t kServer = Ip(93, 184, 216, 34);

class MyNatTest : public ::testing::Test {
 protected:
  MyNatTest() : nat_(clock_) {
    nat_.PublicAddress = kPublic;
    nat_.Enabled = true;
  }
  // The device's frame as it leaves.
  std::vector<uint8_t> Out(FrameSpec spec) {
    auto f = BuildFrame(spec);
    TFrameView view(f.data(), f.size());
    nat_.Translate(view);
    return f;
  }
  // The server's answer to spec, as it comes back.
  std::vector<uint8_t> Back(FrameSpec spec) {
    std::swap(spec.source, spec.destination);
    std::swap(spec.sourcePort, spec.destinationPort);
    spec.destination = kPublic;
    auto f = BuildFrame(spec);
    TFrameView view(f.data(), f.size());
    nat_.TranslateBack(view);
    return f;
  }
  static uint32_t Source(const std::vector<uint8_t>& f) { return test::Get32(f, 26); }
  static uint32_t Destination(const std::vector<uint8_t>& f) { return test::Get32(f, 30); }
  static void ExpectChecksums(const std::vector<uint8_t>& f) {
    EXPECT_TRUE(test::IpChecksumValid(f));
    EXPECT_TRUE(test::TransportChecksumValid(f));
  }

  test::ManualClock clock_;
  TMyNat nat_;
};

TEST_F(MyNatTest, TranslatesBothWaysWithRightChecksums) {
  FrameSpec tcp, udp, icmp;
  tcp.payload = "GET / HTTP/1.1\r\n\r\n";
  udp.protocol = test::kUdp;
  udp.destinationPort = 53;
  udp.payload = "query";
  icmp.protocol = test::kIcmp;
  for (const FrameSpec& spec : {tcp, udp, icmp}) {
    auto out = Out(spec);
    EXPECT_EQ(Source(out), kPublic);
    EXPECT_EQ(Destination(out), kServer);
    ExpectChecksums(out);
    auto back = Back(spec);
    EXPECT_EQ(Destination(back), kDevice) << int(spec.protocol);
    EXPECT_EQ(Source(back), kServer);
    ExpectChecksums(back);
    // Ports are never changed.
    if (spec.protocol != test::kIcmp) {
      EXPECT_EQ(test::Get16(back, 14 + 20 + 2), spec.sourcePort);
    }
  }
  EXPECT_EQ(nat_.Count(), 3u);
}

TEST_F(MyNatTest, DisabledLeavesFramesAsTheyAre) {
  nat_.Enabled = false;
  auto original = BuildFrame({});
  EXPECT_EQ(Out({}), original);
  EXPECT_EQ(nat_.Count(), 0u);
}

TEST_F(MyNatTest, AnUnsolicitedFrameIsNotChanged) {
  FrameSpec spec;
  spec.source = kServer;
  spec.destination = kPublic;
  auto f = BuildFrame(spec);
  auto copy = f;
  TFrameView view(f.data(), f.size());
  nat_.TranslateBack(view);
  EXPECT_EQ(f, copy);
}

TEST_F(MyNatTest, TwoDevicesOnTheSameLocalPortShareTheFirstOnesEntry) {
  FrameSpec first, second;
  second.source = kOtherDevice;
  Out(first);
  Out(second);
  EXPECT_EQ(nat_.Count(), 1u);
  EXPECT_EQ(Destination(Back(first)), kDevice);
}

TEST_F(MyNatTest, IdleEntriesGoAtEveryTwentiethAdditionAndTrafficEitherWayKeepsThem) {
  FrameSpec quiet, outOnly, inOnly;
  quiet.sourcePort = 1000;
  outOnly.sourcePort = 1001;
  inOnly.sourcePort = 1002;
  Out(quiet);
  Out(outOnly);
  Out(inOnly);
  clock_.Advance(4000);
  Out(outOnly);          // refreshed by an outgoing frame
  Back(inOnly);          // and by an answer
  clock_.Advance(1500);  // quiet: 5.5 s idle; the others 1.5 s
  for (uint16_t port = 2000; port < 2016; ++port) {
    FrameSpec other;
    other.sourcePort = port;
    Out(other);
    EXPECT_NE(nat_.Find(TMyNat::MakeKey(kServer, 80, 1000)), nullptr) << "purged before the 20th";
  }
  FrameSpec twentieth;
  twentieth.sourcePort = 3000;
  Out(twentieth);
  EXPECT_EQ(nat_.Find(TMyNat::MakeKey(kServer, 80, 1000)), nullptr);
  EXPECT_NE(nat_.Find(TMyNat::MakeKey(kServer, 80, 1001)), nullptr);
  EXPECT_NE(nat_.Find(TMyNat::MakeKey(kServer, 80, 1002)), nullptr);
  EXPECT_EQ(Destination(Back(quiet)), kPublic);  // its answers no longer reach the device
}

TEST_F(MyNatTest, APingIsAnsweredBackToItsDevice) {
  FrameSpec ping;
  ping.protocol = test::kIcmp;
  ping.icmpSequence = 42;
  Out(ping);
  EXPECT_NE(nat_.Find(TMyNat::MakeKey(kServer, 42, 42)), nullptr);
  auto reply = Back(ping);
  EXPECT_EQ(Destination(reply), kDevice);
  ExpectChecksums(reply);
}

// A fragment of a UDP datagram: the first carries the UDP header, the later ones only data.
std::vector<uint8_t> Fragment(uint32_t source, uint32_t destination, uint16_t fragmentWord,
                              bool first) {
  FrameSpec spec;
  spec.source = source;
  spec.destination = destination;
  spec.protocol = first ? test::kUdp : 99;  // later fragments: built as raw data
  spec.sourcePort = 53;
  spec.destinationPort = 5353;
  spec.payload = std::string(64, 'f');
  spec.fragment = fragmentWord;
  spec.identification = 0x7777;
  auto f = BuildFrame(spec);
  if (!first) {
    f[23] = test::kUdp;
    test::Put16(f, 24, 0);
    test::Put16(f, 24,
                static_cast<uint16_t>(~test::ReferenceSum({f.begin() + 14, f.begin() + 34})));
  }
  return f;
}

TEST_F(MyNatTest, FragmentsFollowTheirFirstFragment) {
  FrameSpec query;
  query.protocol = test::kUdp;
  query.sourcePort = 5353;
  query.destinationPort = 53;
  Out(query);
  // A later fragment before its first one cannot be placed: left unchanged.
  auto early = Fragment(kServer, kPublic, 0x000A, false);
  auto earlyCopy = early;
  TFrameView earlyView(early.data(), early.size());
  nat_.TranslateBack(earlyView);
  EXPECT_EQ(early, earlyCopy);

  auto first = Fragment(kServer, kPublic, 0x2000, true);  // more fragments, offset 0
  auto later = Fragment(kServer, kPublic, 0x0009, false);
  const auto laterData = std::vector<uint8_t>(later.begin() + 34, later.end());
  TFrameView firstView(first.data(), first.size()), laterView(later.data(), later.size());
  nat_.TranslateBack(firstView);
  nat_.TranslateBack(laterView);
  EXPECT_EQ(Destination(first), kDevice);
  EXPECT_EQ(Destination(later), kDevice);
  EXPECT_TRUE(test::IpChecksumValid(first));
  EXPECT_TRUE(test::IpChecksumValid(later));
  // Only the first fragment's transport header is touched.
  EXPECT_EQ(std::vector<uint8_t>(later.begin() + 34, later.end()), laterData);
}

TEST_F(MyNatTest, OutgoingLaterFragmentsChangeOnlyTheirAddress) {
  auto later = Fragment(kDevice, kServer, 0x0009, false);
  const auto data = std::vector<uint8_t>(later.begin() + 34, later.end());
  TFrameView view(later.data(), later.size());
  nat_.Translate(view);
  EXPECT_EQ(Source(later), kPublic);
  EXPECT_TRUE(test::IpChecksumValid(later));
  EXPECT_EQ(std::vector<uint8_t>(later.begin() + 34, later.end()), data);
  EXPECT_EQ(nat_.Count(), 0u);  // no ports, no entry
}

}  // namespace
}  // namespace qw
