#include "gateway/MyNat.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"
#include "gateway/IcmpMessages.h"

namespace qw {
namespace {

using test::BuildFrame;
using test::FrameSpec;
using test::Ip;

const uint32_t kNatPublic = Ip(203, 0, 113, 1);
const uint32_t kNatDevice = Ip(192, 168, 1, 10);
const uint32_t kOtherDevice = Ip(192, 168, 1, 11);
const uint32_t kServer = Ip(93, 184, 216, 34);

class MyNatTest : public ::testing::Test {
 protected:
  MyNatTest() : nat_(clock_) {
    nat_.PublicAddress = kNatPublic;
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
    spec.destination = kNatPublic;
    auto f = BuildFrame(spec);
    if (spec.protocol == test::kIcmp) {  // an echo reply
      f[34] = 0;
      test::Put16(f, 36, 0);
      test::Put16(f, 36, static_cast<uint16_t>(~test::ReferenceSum({f.begin() + 34, f.end()})));
    }
    TFrameView view(f.data(), f.size());
    nat_.TranslateBack(view);
    return f;
  }
  // The server's answer from its port `from` to the public port `to`, translated back.
  std::vector<uint8_t> AnswerTo(uint16_t to, uint16_t from, uint8_t protocol = test::kTcp) {
    FrameSpec answer;
    answer.protocol = protocol;
    answer.source = kServer;
    answer.destination = kNatPublic;
    answer.sourcePort = from;
    answer.destinationPort = to;
    auto f = BuildFrame(answer);
    TFrameView view(f.data(), f.size());
    EXPECT_TRUE(nat_.TranslateBack(view)) << int(protocol) << "/" << to;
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
    EXPECT_EQ(Source(out), kNatPublic);
    EXPECT_EQ(Destination(out), kServer);
    ExpectChecksums(out);
    auto back = Back(spec);
    EXPECT_EQ(Destination(back), kNatDevice) << int(spec.protocol);
    EXPECT_EQ(Source(back), kServer);
    ExpectChecksums(back);
    // Ports are kept while free.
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
  spec.destination = kNatPublic;
  auto f = BuildFrame(spec);
  auto copy = f;
  TFrameView view(f.data(), f.size());
  nat_.TranslateBack(view);
  EXPECT_EQ(f, copy);
}

// An echo or a TCP segment of the device towards the server and the server's answer; the
// answer of an echo is a reply (type 0), which keeps the identifier.
std::vector<uint8_t> EchoReplyTo(const std::vector<uint8_t>& sent) {
  FrameSpec reply;
  reply.protocol = test::kIcmp;
  reply.source = test::Get32(sent, 30);
  reply.destination = test::Get32(sent, 26);
  auto f = BuildFrame(reply);
  f[34] = 0;
  test::Put16(f, 38, test::Get16(sent, 38));  // the identifier as it left
  test::Put16(f, 36, 0);
  test::Put16(f, 36, static_cast<uint16_t>(~test::ReferenceSum({f.begin() + 34, f.end()})));
  return f;
}

TEST_F(MyNatTest, TwoDevicesOnTheSameLocalPortEachGetTheirAnswers) {
  FrameSpec first, second;
  second.source = kOtherDevice;
  auto out1 = Out(first);
  auto out2 = Out(second);
  EXPECT_EQ(nat_.Count(), 2u);
  const uint16_t port1 = test::Get16(out1, 34), port2 = test::Get16(out2, 34);
  EXPECT_EQ(port1, first.sourcePort);  // kept while free
  EXPECT_NE(port2, port1);
  ExpectChecksums(out2);
  for (auto [port, device] : {std::pair{port1, kNatDevice}, std::pair{port2, kOtherDevice}}) {
    auto f = AnswerTo(port, 80);
    EXPECT_EQ(Destination(f), device);
    EXPECT_EQ(test::Get16(f, 36), first.sourcePort);  // the device's own port again
    ExpectChecksums(f);
  }
}

// A port the server listens on is never a public port, for its protocol: a phone sending
// from the SIP port leaves from another and gets its answers on its own; a chosen port
// skips the server's too.
TEST_F(MyNatTest, APortTheServerListensOnIsNeverHandedOut) {
  TServerPorts server;
  server.Tcp = {9393};
  for (uint16_t port = TMyNat::kFirstChosenPort; port < TMyNat::kFirstChosenPort + 100; ++port)
    server.Udp.push_back(port);
  server.Udp.push_back(5060);
  nat_.ReservePorts(server);
  struct Case {
    uint8_t protocol;
    uint16_t port;
    bool kept;
  } cases[] = {{test::kUdp, 5060, false},
               {test::kUdp, 40000, true},
               {test::kTcp, 5060, true},  // only the server's UDP 5060
               {test::kTcp, 9393, false},
               {test::kUdp, TMyNat::kFirstChosenPort, false}};
  for (const Case& c : cases) {
    FrameSpec spec;
    spec.protocol = c.protocol;
    spec.sourcePort = c.port;
    spec.destinationPort = 5060;
    auto out = Out(spec);
    const uint16_t leaves = test::Get16(out, 34);
    EXPECT_EQ(leaves == c.port, c.kept) << int(c.protocol) << "/" << c.port;
    EXPECT_FALSE(nat_.Reserved(c.protocol, leaves)) << leaves;
    ExpectChecksums(out);
    auto f = AnswerTo(leaves, 5060, c.protocol);
    EXPECT_EQ(Destination(f), kNatDevice);
    EXPECT_EQ(test::Get16(f, 36), c.port);
    ExpectChecksums(f);
  }
}

TEST_F(MyNatTest, TwoDevicesPingingOneHostWithOneIdentifierEachGetTheirReplies) {
  FrameSpec ping, other;
  ping.protocol = other.protocol = test::kIcmp;
  other.source = kOtherDevice;
  auto out1 = Out(ping), out2 = Out(other);
  EXPECT_EQ(test::Get16(out1, 38), 0x4242);
  EXPECT_NE(test::Get16(out2, 38), 0x4242);
  ExpectChecksums(out2);
  for (auto [sent, device] : {std::pair{out1, kNatDevice}, std::pair{out2, kOtherDevice}}) {
    auto reply = EchoReplyTo(sent);
    TFrameView view(reply.data(), reply.size());
    EXPECT_TRUE(nat_.TranslateBack(view));
    EXPECT_EQ(Destination(reply), device);
    EXPECT_EQ(test::Get16(reply, 38), 0x4242);
    ExpectChecksums(reply);
  }
  // An echo request from outside opens nothing and matches nothing.
  FrameSpec request;
  request.protocol = test::kIcmp;
  request.source = kServer;
  request.destination = kNatPublic;
  auto f = BuildFrame(request);
  TFrameView view(f.data(), f.size());
  EXPECT_FALSE(nat_.TranslateBack(view));
}

// Lifetimes by protocol, refreshed either way, an established connection far beyond the
// others'; expiry is by age whatever the number of additions.
TEST_F(MyNatTest, ElementsLiveByProtocolAndStateRefreshedEitherWay) {
  FrameSpec tcp, udp, icmp, opening;
  udp.protocol = test::kUdp;
  icmp.protocol = test::kIcmp;
  opening.sourcePort = 41000;
  auto established = [&] {
    FrameSpec syn = tcp;
    auto f = BuildFrame(syn);
    f[34 + 13] = 0x02;  // SYN
    f[34 + 16] = f[34 + 17] = 0;
    test::Put16(f, 34 + 16,
                static_cast<uint16_t>(~test::ReferenceSum(test::PseudoHeaderAndSegment(f))));
    TFrameView v(f.data(), f.size());
    nat_.Translate(v);
    Back(tcp);  // SYN-ACK (flags as built: the answer side counts)
    Out(tcp);   // the device's ACK
  };
  established();
  Out(udp);
  Out(icmp);
  Out(opening);
  EXPECT_EQ(nat_.Count(), 4u);
  auto alive = [&](const FrameSpec& s) {
    const uint16_t local = s.protocol == test::kIcmp ? 0x4242 : s.sourcePort;
    const uint16_t remote = s.protocol == test::kIcmp ? 0 : s.destinationPort;
    return nat_.FindOutgoing(s.protocol, kNatDevice, local, kServer, remote) != nullptr;
  };
  clock_.Advance(50'000);
  Back(udp);  // an answer keeps it
  clock_.Advance(20'000);
  nat_.Expire();
  EXPECT_FALSE(alive(icmp)) << "ICMP after 60 s";
  EXPECT_TRUE(alive(udp));
  clock_.Advance(110'000);  // UDP 130 s after its answer...
  nat_.Expire();
  EXPECT_FALSE(alive(udp));
  EXPECT_TRUE(alive(opening)) << "an opening TCP lives 4 min";
  clock_.Advance(61'000);
  nat_.Expire();
  EXPECT_FALSE(alive(opening));
  EXPECT_TRUE(alive(tcp));
  clock_.Advance(TMyNat::kTcpEstablishedMs - 245'000);  // 2 h 4 min idle, less a second
  // Hundreds of others open and go meanwhile: the idle connection stays.
  for (uint16_t port = 2000; port < 2300; ++port) {
    FrameSpec other;
    other.source = kOtherDevice;
    other.sourcePort = port;
    Out(other);
    clock_.Advance(2);
  }
  nat_.Expire();
  EXPECT_TRUE(alive(tcp));
  EXPECT_EQ(Destination(Back(tcp)), kNatDevice) << "the server's answer after hours of silence";
  clock_.Advance(TMyNat::kTcpEstablishedMs + 1);
  nat_.Expire();
  EXPECT_EQ(nat_.Count(), 0u);
}

TEST_F(MyNatTest, AClosedOrResetConnectionLivesFourMinutes) {
  FrameSpec tcp;
  Out(tcp);
  Back(tcp);
  Out(tcp);  // established
  auto f = BuildFrame(tcp);
  f[34 + 13] = 0x14;  // RST ACK
  test::Put16(f, 34 + 16, 0);
  test::Put16(f, 34 + 16,
              static_cast<uint16_t>(~test::ReferenceSum(test::PseudoHeaderAndSegment(f))));
  TFrameView v(f.data(), f.size());
  nat_.Translate(v);
  clock_.Advance(TMyNat::kTcpTransitoryMs + 1);
  nat_.Expire();
  EXPECT_EQ(nat_.Count(), 0u);
}

TEST_F(MyNatTest, ALifetimePercentShortensEveryLifetime) {
  nat_.LifetimePercent = 1;
  EXPECT_EQ(nat_.Lifetime(TMyNat::kAgeTcpEstablished), 74'400u);
  EXPECT_EQ(nat_.Lifetime(TMyNat::kAgeUdp), 1'200u);
  nat_.LifetimePercent = 0;  // taken as the least
  EXPECT_EQ(nat_.Lifetime(TMyNat::kAgeIcmp), 600u);
}

// One device opening flows without end is bounded to its rate; another device is not.
TEST_F(MyNatTest, NewFlowsOfOneDeviceAreBoundedPerSecondAndNobodyElseIsHurt) {
  nat_.NewFlowsPerSecond = 100;
  int passed = 0;
  for (int i = 0; i < 1000; ++i) {
    FrameSpec syn;
    syn.sourcePort = static_cast<uint16_t>(10000 + i);
    auto f = BuildFrame(syn);
    TFrameView v(f.data(), f.size());
    passed += nat_.Translate(v) ? 1 : 0;
  }
  EXPECT_EQ(passed, 100);  // one second's worth
  EXPECT_EQ(nat_.RefusedRate(), 900u);
  FrameSpec honest;
  honest.source = kOtherDevice;
  auto f = BuildFrame(honest);
  TFrameView v(f.data(), f.size());
  EXPECT_TRUE(nat_.Translate(v));
  // Existing flows of the flooding device still pass; new ones again after a while.
  FrameSpec known;
  known.sourcePort = 10000;
  auto k = BuildFrame(known);
  TFrameView kv(k.data(), k.size());
  EXPECT_TRUE(nat_.Translate(kv));
  clock_.Advance(100);
  FrameSpec later;
  later.sourcePort = 30000;
  auto l = BuildFrame(later);
  TFrameView lv(l.data(), l.size());
  EXPECT_TRUE(nat_.Translate(lv));
}

TEST_F(MyNatTest, AFullDeviceShareRefusesNewElementsAndEvictsNone) {
  nat_.NewFlowsPerSecond = 0;
  for (uint32_t i = 0; i < TMyNat::kMaxEntriesPerDevice; ++i) {
    FrameSpec s;
    s.destination = kServer + (i >> 15);
    s.sourcePort = static_cast<uint16_t>(1024 + (i & 0x7FFF));
    Out(s);
  }
  EXPECT_EQ(nat_.Count(), TMyNat::kMaxEntriesPerDevice);
  FrameSpec more;
  more.sourcePort = 65000;
  auto f = BuildFrame(more);
  TFrameView v(f.data(), f.size());
  EXPECT_FALSE(nat_.Translate(v));
  EXPECT_EQ(nat_.RefusedFull(), 1u);
  EXPECT_EQ(nat_.Count(), TMyNat::kMaxEntriesPerDevice);
  FrameSpec first;
  first.sourcePort = 1024;
  EXPECT_EQ(Destination(Back(first)), kNatDevice) << "the oldest is still there";
}

// An ICMP error from a router on the way quotes what left; the device gets it with its own
// address and port quoted, every checksum right.
TEST_F(MyNatTest, AnIcmpErrorAboutATranslatedFlowGoesToItsDevice) {
  for (uint8_t protocol : {test::kUdp, test::kTcp, test::kIcmp}) {
    FrameSpec mine, theirs;
    mine.protocol = theirs.protocol = protocol;
    mine.payload = theirs.payload = std::string(40, 'p');
    theirs.source = kOtherDevice;
    Out(mine);
    auto sent = Out(theirs);  // leaves by another port or identifier
    TFrameView sentView(sent.data(), sent.size());
    const uint32_t router = Ip(198, 51, 100, 254);
    auto error = BuildIcmpError(sentView, kIcmpUnreachable, 3, 0, router, {}, {});
    ASSERT_FALSE(error.empty());
    TFrameView view(error.data(), error.size());
    ASSERT_TRUE(nat_.TranslateBack(view)) << int(protocol);
    EXPECT_EQ(Destination(error), kOtherDevice);
    ExpectChecksums(error);
    std::vector<uint8_t> quoted(14, 0);
    quoted[12] = 0x08;
    quoted.insert(quoted.end(), error.begin() + 42, error.end());
    EXPECT_EQ(Source(quoted), kOtherDevice);
    EXPECT_TRUE(test::IpChecksumValid(quoted));
    EXPECT_TRUE(test::TransportChecksumValid(quoted)) << int(protocol);
    EXPECT_EQ(test::Get16(quoted, protocol == test::kIcmp ? 38 : 34),
              protocol == test::kIcmp ? 0x4242 : theirs.sourcePort);
  }
  // About nothing we sent: left alone.
  FrameSpec unknown;
  unknown.source = kNatPublic;
  unknown.sourcePort = 5555;
  auto stray = BuildFrame(unknown);
  TFrameView strayView(stray.data(), stray.size());
  auto error = BuildIcmpError(strayView, kIcmpUnreachable, 3, 0, kServer, {}, {});
  TFrameView view(error.data(), error.size());
  EXPECT_FALSE(nat_.TranslateBack(view));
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
  auto early = Fragment(kServer, kNatPublic, 0x000A, false);
  auto earlyCopy = early;
  TFrameView earlyView(early.data(), early.size());
  nat_.TranslateBack(earlyView);
  EXPECT_EQ(early, earlyCopy);

  auto first = Fragment(kServer, kNatPublic, 0x2000, true);  // more fragments, offset 0
  auto later = Fragment(kServer, kNatPublic, 0x0009, false);
  const auto laterData = std::vector<uint8_t>(later.begin() + 34, later.end());
  TFrameView firstView(first.data(), first.size()), laterView(later.data(), later.size());
  nat_.TranslateBack(firstView);
  nat_.TranslateBack(laterView);
  EXPECT_EQ(Destination(first), kNatDevice);
  EXPECT_EQ(Destination(later), kNatDevice);
  EXPECT_TRUE(test::IpChecksumValid(first));
  EXPECT_TRUE(test::IpChecksumValid(later));
  // Only the first fragment's transport header is touched.
  EXPECT_EQ(std::vector<uint8_t>(later.begin() + 34, later.end()), laterData);
}

TEST_F(MyNatTest, OutgoingLaterFragmentsChangeOnlyTheirAddress) {
  auto later = Fragment(kNatDevice, kServer, 0x0009, false);
  const auto data = std::vector<uint8_t>(later.begin() + 34, later.end());
  TFrameView view(later.data(), later.size());
  nat_.Translate(view);
  EXPECT_EQ(Source(later), kNatPublic);
  EXPECT_TRUE(test::IpChecksumValid(later));
  EXPECT_EQ(std::vector<uint8_t>(later.begin() + 34, later.end()), data);
  EXPECT_EQ(nat_.Count(), 0u);  // no ports, no entry
}

}  // namespace
}  // namespace qw
