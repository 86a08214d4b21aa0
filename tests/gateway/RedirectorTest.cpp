#include "gateway/Redirector.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "gateway/GatewayFrames.h"
#include "platform/TunDevice.h"
#include "platform/UniqueFd.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

using test::Get16;
using test::Get32;
using test::Ip;
using test::Put16;
using test::Put32;

const TMacAddress kGatewayMac{0x02, 0xAA, 0, 0, 0, 1};
const TMacAddress kWanMac{0x02, 0xAA, 0, 0, 0, 2};
const TMacAddress kLanMac{0x02, 0xAA, 0, 0, 0, 3};
const TMacAddress kDeviceMac{0x02, 0xDD, 0, 0, 0, 50};
const uint32_t kPublic = Ip(198, 51, 100, 2);
const uint32_t kDevice = Ip(10, 1, 2, 50);
const uint32_t kWebServer = Ip(93, 184, 216, 34);
constexpr size_t kL4 = 34;  // no IP options in these frames

using test::RecordingSender;

struct Tcp {
  uint32_t seq = 1000, ack = 0;
  uint8_t flags = 0x18;
  uint16_t window = 65535;
};

void SetTcp(std::vector<uint8_t>& f, const Tcp& t) {
  Put32(f, kL4 + 4, t.seq);
  Put32(f, kL4 + 8, t.ack);
  f[kL4 + 13] = t.flags;
  Put16(f, kL4 + 14, t.window);
  Put16(f, kL4 + 16, 0);
  Put16(f, kL4 + 16, static_cast<uint16_t>(~test::ReferenceSum(test::PseudoHeaderAndSegment(f))));
}

void SetMacs(std::vector<uint8_t>& f, const TMacAddress& destination, const TMacAddress& source) {
  std::copy(destination.begin(), destination.end(), f.begin());
  std::copy(source.begin(), source.end(), f.begin() + 6);
}

TMacAddress MacAt(const std::vector<uint8_t>& f, size_t at) {
  TMacAddress mac;
  std::copy(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 6, mac.begin());
  return mac;
}

std::string PayloadOf(const std::vector<uint8_t>& f) {
  const size_t start = 14 + test::IpHeaderLength(f) + (f[kL4 + 12] >> 4) * 4u;
  return std::string(f.begin() + static_cast<long>(start), f.begin() + 14 + Get16(f, 16));
}

// The device's request: a SYN or a GET from the device to the web server's port 80.
std::vector<uint8_t> Request(const std::string& payload, Tcp tcp, uint16_t port = 40000,
                             uint32_t destination = kWebServer) {
  test::FrameSpec spec;
  spec.source = kDevice;
  spec.destination = destination;
  spec.sourcePort = port;
  spec.destinationPort = 80;
  spec.payload = payload;
  std::vector<uint8_t> f = test::BuildFrame(spec);
  SetMacs(f, kLanMac, kDeviceMac);
  SetTcp(f, tcp);
  return f;
}

// The web server's answer after translation gave it back the device's address.
std::vector<uint8_t> Answer(const std::string& payload, Tcp tcp, uint16_t sourcePort = 80) {
  test::FrameSpec spec;
  spec.source = kWebServer;
  spec.destination = kDevice;
  spec.sourcePort = sourcePort;
  spec.destinationPort = 40000;
  spec.payload = payload;
  std::vector<uint8_t> f = test::BuildFrame(spec);
  SetMacs(f, kWanMac, kGatewayMac);
  SetTcp(f, tcp);
  return f;
}

struct Fixture {
  Fixture(uint8_t mode) {
    r.RedirectMode = mode;
    r.InternetGatewayMac = kGatewayMac;
    r.InternetAdapterMac = kWanMac;
    r.LanAdapterMac = kLanMac;
    r.InternetAdapterAddress = kPublic;
    r.LanAddressText = "10.1.2.1";
    r.InternetSender = &internet;
    r.LanSender = &lan;
    nat.PublicAddress = kPublic;
    nat.Enabled = true;
    r.Nat = &nat;
    r.PageNumber = [] { return 437u; };
  }
  void Request(std::vector<uint8_t> f) {
    TFrameView view(f.data(), f.size());
    r.RedirectRequest(view, 50);
  }
  void Answer(std::vector<uint8_t> f) {
    TFrameView view(f.data(), f.size());
    r.RedirectResponse(view, 50);
  }
  TRedirector r;
  test::ManualClock clock;  // rates per second do not depend on how fast the test runs
  TMyNat nat{clock};
  RecordingSender internet, lan;
};

TEST(Redirector, TheRedirectTextIsExactlyThe302ToTheLoginPage) {
  EXPECT_EQ(TRedirector::BuildRedirectText("10.1.2.1", 37),
            "HTTP/1.1 302 Temporary Redirect\r\n"
            "Location: http://10.1.2.1/login.htm?Par=37\r\n"
            "Content-Length: 28\r\n"
            "Content-Type: text/html\r\n"
            "Cache-control: no-cache\r\n"
            "\r\n"
            "<html><body></body></html>\r\n");
  // A portal on a port of its own is named with it.
  EXPECT_NE(TRedirector::BuildRedirectText("10.1.2.1", 37, 8080)
                .find("\r\nLocation: http://10.1.2.1:8080/login.htm?Par=37\r\n"),
            std::string::npos);
  EXPECT_EQ(TRedirector::BuildRedirectText("10.1.2.1", 37, 80),
            TRedirector::BuildRedirectText("10.1.2.1", 37));
  // The number is drawn from 0 to 999.
  TRedirector r;
  for (int i = 0; i < 200; ++i) EXPECT_LT(r.PageNumber(), 1000u);
}

// Mode 1 end to end on frames: the SYN goes out translated, the SYN-ACK comes back to the
// device, the answer to the GET is replaced by the 302 (same ports, sequence and
// acknowledgement numbers) and the web server gets a reset it accepts.
TEST(Redirector, AnswerReplacementSendsThe302AndAResetAtTheAcknowledgedSequence) {
  Fixture fx(1);
  fx.Request(Request("", {.seq = 7000 - 1, .ack = 0, .flags = 0x02}));
  ASSERT_EQ(fx.internet.sent.size(), 1u);
  const auto& syn = fx.internet.sent[0];
  EXPECT_EQ(Get32(syn, 26), kPublic);
  EXPECT_EQ(MacAt(syn, 0), kGatewayMac);
  EXPECT_EQ(MacAt(syn, 6), kWanMac);
  EXPECT_TRUE(test::IpChecksumValid(syn) && test::TransportChecksumValid(syn));
  EXPECT_EQ(fx.r.Entry(50).DeviceAddress, kDevice);
  EXPECT_EQ(fx.r.Entry(50).AskedDestination, kWebServer);
  EXPECT_EQ(fx.r.Entry(50).DeviceMac, kDeviceMac);

  fx.Answer(Answer("", {.seq = 5000 - 1, .ack = 7000, .flags = 0x12, .window = 29200}));
  ASSERT_EQ(fx.lan.sent.size(), 1u);
  EXPECT_EQ(MacAt(fx.lan.sent[0], 0), kDeviceMac);
  EXPECT_TRUE(test::TransportChecksumValid(fx.lan.sent[0]));
  EXPECT_EQ(fx.internet.sent.size(), 1u) << "no reset for the handshake";

  fx.Answer(Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                   {.seq = 5000, .ack = 7000 + 78, .flags = 0x18, .window = 29200}));
  ASSERT_EQ(fx.internet.sent.size(), 2u);
  const auto& rst = fx.internet.sent[1];
  ASSERT_EQ(rst.size(), 54u);
  EXPECT_EQ(MacAt(rst, 0), kGatewayMac);
  EXPECT_EQ(MacAt(rst, 6), kWanMac);
  EXPECT_EQ(Get16(rst, 12), 0x0800);
  EXPECT_EQ(rst[14], 0x45);
  EXPECT_EQ(rst[15], 0x01);
  EXPECT_EQ(Get16(rst, 16), 40);
  EXPECT_EQ(Get16(rst, 18), 0x0800);
  EXPECT_EQ(rst[22], 255);
  EXPECT_EQ(rst[23], 6);
  EXPECT_EQ(Get32(rst, 26), kPublic);
  EXPECT_EQ(Get32(rst, 30), kWebServer);
  EXPECT_EQ(Get16(rst, kL4), 40000);
  EXPECT_EQ(Get16(rst, kL4 + 2), 80);
  EXPECT_EQ(Get32(rst, kL4 + 4), 7000u + 78) << "the reset must sit at the acknowledged sequence";
  EXPECT_EQ(rst[kL4 + 12], 0x50);
  EXPECT_EQ(rst[kL4 + 13], 0x04);
  EXPECT_EQ(Get16(rst, kL4 + 14), 29200);
  EXPECT_TRUE(test::IpChecksumValid(rst) && test::TransportChecksumValid(rst));

  ASSERT_EQ(fx.lan.sent.size(), 2u);
  const auto& redirect = fx.lan.sent[1];
  EXPECT_EQ(PayloadOf(redirect), TRedirector::BuildRedirectText("10.1.2.1", 437));
  EXPECT_EQ(MacAt(redirect, 0), kDeviceMac);
  EXPECT_EQ(MacAt(redirect, 6), kLanMac);
  EXPECT_EQ(Get32(redirect, 26), kWebServer);
  EXPECT_EQ(Get32(redirect, 30), kDevice);
  EXPECT_EQ(Get16(redirect, kL4), 80);
  EXPECT_EQ(Get16(redirect, kL4 + 2), 40000);
  EXPECT_EQ(Get32(redirect, kL4 + 4), 5000u);
  EXPECT_EQ(Get32(redirect, kL4 + 8), 7000u + 78);
  EXPECT_EQ(redirect[kL4 + 13], 0x18);
  EXPECT_EQ(Get16(redirect, 16) + 14u, redirect.size());
  EXPECT_TRUE(test::IpChecksumValid(redirect) && test::TransportChecksumValid(redirect));
}

TEST(Redirector, AnswerReplacementDropsContinuationsAndWhatIsNotFromPort80) {
  Fixture fx(1);
  fx.Request(Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}));
  const size_t out = fx.internet.sent.size();
  // A continuation of the answer: reset, nothing to the device.
  fx.Answer(Answer("more of the page body", {.seq = 9000, .ack = 1234}));
  EXPECT_EQ(fx.lan.sent.size(), 0u);
  ASSERT_EQ(fx.internet.sent.size(), out + 1);
  EXPECT_EQ(Get32(fx.internet.sent.back(), kL4 + 4), 1234u);
  // Lower-case status lines count as answers too.
  fx.Answer(Answer("http/1.0 404 Not Found\r\n\r\n", {}));
  EXPECT_EQ(fx.lan.sent.size(), 1u);
  // Not from port 80, or a mode other than 1: untouched.
  fx.Answer(Answer("HTTP/1.1 200 OK\r\n\r\n", {}, 8080));
  EXPECT_EQ(fx.lan.sent.size(), 1u);
  EXPECT_EQ(fx.internet.sent.size(), out + 2);
  for (uint8_t mode : {0, 2, 7}) {
    Fixture other(mode);
    other.Answer(Answer("HTTP/1.1 200 OK\r\n\r\n", {}));
    other.Answer(Answer("", {.flags = 0x12}));
    EXPECT_TRUE(other.lan.sent.empty() && other.internet.sent.empty()) << int(mode);
  }
  // An answer for an octet that never asked anything is not sent to a zero MAC.
  Fixture empty(1);
  empty.Answer(Answer("", {.flags = 0x12}));
  empty.Answer(Answer("HTTP/1.1 200 OK\r\n\r\n", {}));
  EXPECT_TRUE(empty.lan.sent.empty());
}

TEST(Redirector, OtherModesForwardTheRequestToTheRealServer) {
  Fixture fx(2);
  fx.Request(Request("GET / HTTP/1.1\r\n\r\n", {}));
  ASSERT_EQ(fx.internet.sent.size(), 1u);
  EXPECT_EQ(Get32(fx.internet.sent[0], 26), kPublic);
  EXPECT_EQ(Get32(fx.internet.sent[0], 30), kWebServer);
  EXPECT_TRUE(test::TransportChecksumValid(fx.internet.sent[0]));
}

// Mode 0 on frames: the request becomes 192.168.99.<octet> -> the internet address and is
// handed to the local stack whole; a request cut short by the snap length is not.
TEST(Redirector, TransparentRewriteHandsTheRequestToTheLocalStack) {
  Fixture fx(0);
  std::vector<std::vector<uint8_t>> injected;
  fx.r.LocalInjector = [&](const uint8_t* p, size_t n) { injected.emplace_back(p, p + n); };
  std::vector<uint8_t> get = Request("GET / HTTP/1.1\r\nHost: example\r\n\r\n", {});
  fx.Request(get);
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_TRUE(fx.internet.sent.empty());
  std::vector<uint8_t> asFrame(14, 0);
  asFrame.insert(asFrame.end(), injected[0].begin(), injected[0].end());
  EXPECT_EQ(injected[0].size(), get.size() - 14);
  EXPECT_EQ(Get32(asFrame, 26), Ip(192, 168, 99, 50));
  EXPECT_EQ(Get32(asFrame, 30), kPublic);
  EXPECT_TRUE(test::IpChecksumValid(asFrame) && test::TransportChecksumValid(asFrame));

  TFrameView cut(get.data(), get.size() - 5);
  fx.r.RedirectRequest(cut, 50);
  EXPECT_EQ(injected.size(), 1u);
}

// With the web server on a port of its own, both modes lead there: mode 0 hands the
// request to that port and gives its answers port 80 again, mode 1's redirect names it.
TEST(Redirector, BothModesLeadToThePortTheWebServerListensOn) {
  Fixture local(0);
  local.r.PortalPort = 8080;
  std::vector<std::vector<uint8_t>> injected;
  local.r.LocalInjector = [&](const uint8_t* p, size_t n) { injected.emplace_back(p, p + n); };
  local.Request(Request("GET / HTTP/1.1\r\nHost: example\r\n\r\n", {}));
  ASSERT_EQ(injected.size(), 1u);
  std::vector<uint8_t> asFrame(14, 0);
  asFrame.insert(asFrame.end(), injected[0].begin(), injected[0].end());
  EXPECT_EQ(Get16(asFrame, kL4 + 2), 8080);
  EXPECT_TRUE(test::IpChecksumValid(asFrame) && test::TransportChecksumValid(asFrame));
  // The local web server's answer, from 8080 to the made-up address of octet 50.
  for (uint16_t from : {uint16_t{8080}, uint16_t{80}}) {
    std::vector<uint8_t> answer = Answer("portal", {}, from);
    Put32(answer, 26, kPublic);
    Put32(answer, 30, Ip(192, 168, 99, 50));
    TFrameView(answer.data(), answer.size()).RecomputeIpChecksum();
    TFrameView(answer.data(), answer.size()).RecomputeTransportChecksum();
    const size_t before = local.lan.sent.size();
    local.r.RedirectLocalAnswer(answer.data() + 14, answer.size() - 14);
    ASSERT_EQ(local.lan.sent.size(), before + (from == 8080 ? 1u : 0u)) << from;
  }
  const std::vector<uint8_t>& back = local.lan.sent.back();
  EXPECT_EQ(Get16(back, kL4), 80);
  EXPECT_EQ(Get32(back, 26), kWebServer);
  EXPECT_EQ(Get32(back, 30), kDevice);
  EXPECT_TRUE(test::IpChecksumValid(back) && test::TransportChecksumValid(back));

  Fixture replaced(1);
  replaced.r.PortalPort = 8080;
  replaced.Request(Request("", Tcp{1000, 0, 0x02}));
  replaced.Answer(Answer("HTTP/1.1 200 OK\r\n\r\npage", Tcp{5001, 1001, 0x18}));
  ASSERT_FALSE(replaced.lan.sent.empty());
  EXPECT_EQ(PayloadOf(replaced.lan.sent.back()),
            TRedirector::BuildRedirectText("10.1.2.1", 437, 8080));
}

// A device opening connection after connection fills the table to its bound and no
// further; those it could not remember are still handed to the local server.
TEST(Redirector, TheTableOfHandedConnectionsIsBounded) {
  Fixture fx(0);
  size_t injected = 0;
  fx.r.LocalInjector = [&](const uint8_t*, size_t) { ++injected; };
  const size_t extra = 100;
  for (size_t port = 1; port <= TRedirector::kMaxLocalConnections + extra; ++port)
    fx.Request(Request("", {.flags = 0x02}, static_cast<uint16_t>(port)));
  EXPECT_EQ(fx.r.LocalConnectionCount(), TRedirector::kMaxLocalConnections);
  EXPECT_EQ(injected, TRedirector::kMaxLocalConnections + extra);
}

// Mode 0: a connection handed to the local web server before the device logged in stays
// with it (the answer to the login comes after the session opened); a new connection, one
// that was reset, or one of another port or mode is the gateway's to forward.
TEST(Redirector, ConnectionsHandedToTheLocalServerStayThereAfterTheLogin) {
  Fixture fx(0);
  std::vector<std::vector<uint8_t>> injected;
  fx.r.LocalInjector = [&](const uint8_t* p, size_t n) { injected.emplace_back(p, p + n); };
  auto follows = [&](std::vector<uint8_t> f) {
    TFrameView view(f.data(), f.size());
    return fx.r.FollowLocalConnection(view, 50);
  };
  const Tcp ack{.seq = 2000, .ack = 5000, .flags = 0x10};
  EXPECT_FALSE(follows(Request("", ack)));  // nothing handed over yet
  fx.Request(Request("", {.flags = 0x02}, 40000));
  fx.Request(Request("POST /checklogin.htm HTTP/1.1\r\n\r\n", {}, 40000));
  fx.Request(Request("", {.flags = 0x02}, 40001));
  ASSERT_EQ(injected.size(), 3u);
  EXPECT_EQ(fx.r.LocalConnectionCount(), 2u);

  // Logged in: the acknowledgements of the answer still go to the local server.
  EXPECT_TRUE(follows(Request("", ack, 40000)));
  ASSERT_EQ(injected.size(), 4u);
  std::vector<uint8_t> asFrame(14, 0);
  asFrame.insert(asFrame.end(), injected[3].begin(), injected[3].end());
  EXPECT_EQ(Get32(asFrame, 26), Ip(192, 168, 99, 50));
  EXPECT_EQ(Get32(asFrame, 30), kPublic);
  EXPECT_FALSE(follows(Request("", ack, 40002)));  // never handed over
  {
    std::vector<uint8_t> f = Request("", ack, 40000);
    TFrameView view(f.data(), f.size());
    EXPECT_FALSE(fx.r.FollowLocalConnection(view, 51));  // another host
  }
  // A SYN on a remembered port starts a connection of its own.
  EXPECT_FALSE(follows(Request("", {.flags = 0x02}, 40001)));
  EXPECT_FALSE(follows(Request("", ack, 40001)));
  // A reset ends the connection.
  EXPECT_TRUE(follows(Request("", {.seq = 2000, .flags = 0x04}, 40000)));
  EXPECT_FALSE(follows(Request("", ack, 40000)));
  EXPECT_EQ(fx.r.LocalConnectionCount(), 0u);
  EXPECT_TRUE(fx.internet.sent.empty());

  // Answer replacement hands nothing to the local server.
  Fixture replacing(1);
  std::vector<uint8_t> syn = Request("", {.flags = 0x02}, 40000);
  TFrameView view(syn.data(), syn.size());
  replacing.r.RedirectRequest(view, 50);
  std::vector<uint8_t> next = Request("", ack, 40000);
  TFrameView nextView(next.data(), next.size());
  EXPECT_FALSE(replacing.r.FollowLocalConnection(nextView, 50));
}

// Mode 0 against the real kernel: a TUN device of ours in a namespace of the test, a
// listener on port 80 standing in for the web server. The device's handshake and request
// reach the listener from 192.168.99.50; its answers come back to the device from the
// address the device asked for.
TEST(Redirector, TransparentRewriteReachesTheLocalWebServerThroughATunDevice) {
  test::TestNetns netns;
  if (!netns.Why().empty()) GTEST_SKIP() << netns.Why();
  ASSERT_TRUE(netns.Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "qwa"}));
  ASSERT_TRUE(netns.Enter());
  std::unique_ptr<TTunDevice> tun;
  try {
    tun = std::make_unique<TTunDevice>("qwredir0", Ip(192, 168, 99, 1), 24);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no TUN device here: " << e.what();
  }
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(80);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);

  Fixture fx(0);
  fx.r.LocalInjector = [&](const uint8_t* p, size_t n) { EXPECT_EQ(tun->Write(p, n), ""); };
  auto readAnswer = [&]() -> std::vector<uint8_t> {
    uint8_t buffer[2048];
    for (int i = 0; i < 20; ++i) {
      size_t n = tun->Read(buffer, sizeof buffer, 200);
      if (n == 0) continue;
      const size_t before = fx.lan.sent.size();
      fx.r.RedirectLocalAnswer(buffer, n);
      if (fx.lan.sent.size() > before) return fx.lan.sent.back();
    }
    return {};
  };

  fx.Request(Request("", {.seq = 100, .ack = 0, .flags = 0x02, .window = 64240}, 40001));
  std::vector<uint8_t> synAck = readAnswer();
  ASSERT_FALSE(synAck.empty()) << "no answer from the local stack";
  EXPECT_EQ(synAck[kL4 + 13], 0x12);
  EXPECT_EQ(Get32(synAck, 26), kWebServer);
  EXPECT_EQ(Get32(synAck, 30), kDevice);
  EXPECT_EQ(Get16(synAck, kL4 + 2), 40001);
  EXPECT_EQ(Get32(synAck, kL4 + 8), 101u);
  EXPECT_EQ(MacAt(synAck, 0), kDeviceMac);
  EXPECT_EQ(MacAt(synAck, 6), kLanMac);
  EXPECT_TRUE(test::IpChecksumValid(synAck) && test::TransportChecksumValid(synAck));

  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  fx.Request(Request(
      get, {.seq = 101, .ack = Get32(synAck, kL4 + 4) + 1, .flags = 0x18, .window = 64240}, 40001));
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  UniqueFd conn(
      ::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.Valid());
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), Ip(192, 168, 99, 50)) << "the portal knows the octet";
  char got[64] = {};
  ASSERT_EQ(::recv(conn.Get(), got, sizeof got, 0), static_cast<ssize_t>(get.size()));
  EXPECT_EQ(std::string(got), get);
  ASSERT_EQ(::send(conn.Get(), "portal", 6, MSG_NOSIGNAL), 6);
  std::vector<uint8_t> data;
  for (int i = 0; i < 5 && (data.empty() || PayloadOf(data).empty()); ++i) data = readAnswer();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(PayloadOf(data), "portal");
  EXPECT_EQ(Get32(data, 26), kWebServer);
  EXPECT_TRUE(test::TransportChecksumValid(data));

  // What the local stack sends from another port, or to an octet nobody used, stays.
  std::vector<uint8_t> stray = Answer("x", {}, 8080);
  fx.r.RedirectLocalAnswer(stray.data() + 14, stray.size() - 14);
  const size_t sent = fx.lan.sent.size();
  std::vector<uint8_t> unknown = Answer("x", {});
  Put32(unknown, 30, Ip(192, 168, 99, 77));
  fx.r.RedirectLocalAnswer(unknown.data() + 14, unknown.size() - 14);
  EXPECT_EQ(fx.lan.sent.size(), sent);
  netns.Leave();
}

// Before a login only the handshake and the first request's head leave: the body that came
// with the head is cut off, later data, a second request and data without a handshake stay.
TEST(Redirector, BeforeLoginOnlyTheHandshakeAndTheFirstRequestHeadLeave) {
  Fixture f(1);
  f.Request(Request("", Tcp{1000, 0, 0x02}));     // SYN
  f.Request(Request("", Tcp{1001, 5001, 0x10}));  // ACK
  f.Request(Request("PUT /x HTTP/1.1\r\nHost: a\r\nContent-", Tcp{1001, 5001, 0x18}));
  f.Request(Request("Length: 9\r\n\r\nbodybytes", Tcp{1030, 5001, 0x18}));
  f.Request(Request("more body", Tcp{1050, 5001, 0x18}));
  f.Request(Request("GET /again HTTP/1.1\r\n\r\n", Tcp{1059, 5001, 0x18}));
  f.Request(Request("", Tcp{1080, 5001, 0x11}));                         // FIN
  f.Request(Request("GET / HTTP/1.1\r\n\r\n", Tcp{1, 0, 0x18}, 40001));  // no handshake
  ASSERT_EQ(f.internet.sent.size(), 5u);
  EXPECT_EQ(PayloadOf(f.internet.sent[2]), "PUT /x HTTP/1.1\r\nHost: a\r\nContent-");
  EXPECT_EQ(PayloadOf(f.internet.sent[3]), "Length: 9\r\n\r\n") << "the head's end, not the body";
  for (const auto& sent : f.internet.sent) {
    EXPECT_TRUE(test::IpChecksumValid(sent));
    EXPECT_TRUE(test::TransportChecksumValid(sent));
    EXPECT_EQ(Get32(sent, 26), kPublic);
  }
  EXPECT_EQ(f.internet.sent[4][kL4 + 13], 0x11);

  // A head that never ends is cut at its bound.
  f.internet.sent.clear();
  f.Request(Request("", Tcp{1000, 0, 0x02}, 40002));
  const std::string line(1000, 'h');
  for (int i = 0; i < 12; ++i) f.Request(Request(line, Tcp{1001, 5001, 0x18}, 40002));
  EXPECT_EQ(f.internet.sent.size(), 1u + TRedirector::kMaxRequestHead / line.size());
}

// A SYN sent again on a connection whose head is under way does not start it over: the
// head's bound holds for the connection, however many SYNs come.
TEST(Redirector, ASynSentAgainDoesNotStartAHeadOver) {
  for (bool again : {false, true}) {
    Fixture f(1);
    f.Request(Request("", Tcp{1000, 0, 0x02}));
    const std::string chunk(7000, 'A');
    uint32_t seq = 1001;
    for (int round = 0; round < 5; ++round) {
      f.Request(Request(chunk, Tcp{seq, 5001, 0x18}));
      seq += static_cast<uint32_t>(chunk.size());
      if (again) f.Request(Request("", Tcp{seq + 77, 0, 0x02}));
    }
    size_t carried = 0;
    for (const auto& sent : f.internet.sent) carried += PayloadOf(sent).size();
    EXPECT_EQ(carried, chunk.size()) << (again ? "with" : "without") << " SYNs sent again";
  }
}

// New connections of a device beyond its rate are dropped and counted.
TEST(Redirector, ADeviceOpeningConnectionsBeyondItsRateIsDropped) {
  Fixture f(1);
  f.nat.NewFlowsPerSecond = 50;
  for (uint16_t port = 20000; port < 20200; ++port) f.Request(Request("", Tcp{1, 0, 0x02}, port));
  EXPECT_EQ(f.internet.sent.size(), 50u);
  EXPECT_EQ(f.nat.RefusedRate(), 150u);
}

// A device that fills its share of the connections followed before login hinders nobody else.
TEST(Redirector, ADeviceFillingItsShareOfConnectionsBeforeLoginHindersNoOther) {
  Fixture f(1);
  f.nat.NewFlowsPerSecond = 0;
  const int share = TRedirector::kMaxOutsideConnectionsPerDevice;
  for (int i = 0; i < share + 10; ++i)
    f.Request(Request("", Tcp{1, 0, 0x02}, static_cast<uint16_t>(10000 + i)));
  EXPECT_EQ(f.internet.sent.size(), static_cast<size_t>(share));
  EXPECT_EQ(f.r.OutsideConnectionCount(), static_cast<size_t>(share));
  auto other = Request("", Tcp{1, 0, 0x02}, 10000);
  Put32(other, 26, kDevice + 1);
  TFrameView(other.data(), other.size()).RecomputeIpChecksum();
  TFrameView(other.data(), other.size()).RecomputeTransportChecksum();
  TFrameView view(other.data(), other.size());
  f.r.RedirectRequest(view, 51);
  EXPECT_EQ(f.internet.sent.size(), static_cast<size_t>(share) + 1);
}

}  // namespace
}  // namespace qw
