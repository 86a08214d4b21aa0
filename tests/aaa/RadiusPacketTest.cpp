#include "aaa/RadiusPacket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "CommonQuaywise/Md5.h"
#include "platform/UdpSocket.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// An Access-Request with a User-Name "bob" and a NAS-Port 7.
std::vector<uint8_t> SampleRequest() {
  TRadiusPacket p(kAccessRequest, nullptr);
  TRadiusAttribute a;
  p.AddAttribute(kUserName, a);
  a.SetString("bob");
  p.AddAttribute(5, a);
  a.SetInteger(7);
  return Bytes(p.Bytes());
}

TEST(RadiusDatagram, EveryShortPrefixIsRefusedAndTheWholeAccepted) {
  std::vector<uint8_t> whole = SampleRequest();
  for (size_t n = 0; n < whole.size(); ++n) {
    // At the end of its own buffer, so a read past it fails under the sanitizer.
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + n);
    EXPECT_NE(CheckRadiusDatagram(prefix.data(), prefix.size()), TRadiusMalformed::kNone) << n;
  }
  EXPECT_EQ(CheckRadiusDatagram(whole.data(), whole.size()), TRadiusMalformed::kNone);
  // Bytes after the length field's end are ignored.
  whole.push_back(0xFF);
  EXPECT_EQ(CheckRadiusDatagram(whole.data(), whole.size()), TRadiusMalformed::kNone);
}

TEST(RadiusDatagram, CorruptionsNameTheirReason) {
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    TRadiusMalformed reason;
  };
  std::vector<Row> rows = {
      {"19 bytes", [](auto& d) { d.resize(19); }, TRadiusMalformed::kShorterThanHeader},
      {"length 19", [](auto& d) { d[2] = 0, d[3] = 19; }, TRadiusMalformed::kLengthBelowMinimum},
      {"length 4097",
       [](auto& d) {
         d.resize(4097);
         d[2] = 0x10, d[3] = 0x01;
       },
       TRadiusMalformed::kLengthAboveMaximum},
      {"length 300 of 200",
       [](auto& d) {
         d.resize(200);
         d[2] = 0x01, d[3] = 0x2C;
       },
       TRadiusMalformed::kLengthPastDatagram},
      {"attribute length 0", [](auto& d) { d[21] = 0; },
       TRadiusMalformed::kAttributeLengthBelowTwo},
      {"attribute past end", [](auto& d) { d[21] = 200; }, TRadiusMalformed::kAttributePastEnd},
      {"lone type byte at end",
       [](auto& d) {
         d.push_back(1);
         d[3] = static_cast<uint8_t>(d.size());
       },
       TRadiusMalformed::kAttributeHeaderPastEnd},
      {"vendor attribute of 4",
       [](auto& d) {
         for (uint8_t b : {26, 4, 0, 0}) d.push_back(b);
         d[3] = static_cast<uint8_t>(d.size());
       },
       TRadiusMalformed::kVendorAttributeTooShort},
      {"Message-Authenticator of 4",
       [](auto& d) {
         for (uint8_t b : {80, 4, 0, 0}) d.push_back(b);
         d[3] = static_cast<uint8_t>(d.size());
       },
       TRadiusMalformed::kMessageAuthenticatorLength},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> d = SampleRequest();
    row.corrupt(d);
    EXPECT_EQ(CheckRadiusDatagram(d.data(), d.size()), row.reason) << row.name;
  }
}

TEST(RadiusPacket, WalkEndsAtAZeroLengthAndAnEmptyPacketHasNoAttributes) {
  TRadiusPacket empty(kAccessRequest, nullptr);
  TRadiusAttribute a;
  EXPECT_EQ(empty.FirstAttribute(a), -1);
  EXPECT_FALSE(a.Valid());

  TRadiusPacket p(kAccessRequest, nullptr);
  p.AddAttribute(kUserName, a);
  a.SetString("x");
  p.GrowLength(4);  // an attribute of length 0 follows, then junk
  int count = 0;
  for (int rc = p.FirstAttribute(a); rc == 0; rc = p.NextAttribute(a)) ++count;
  EXPECT_EQ(count, 2);  // "x" and the zero-length one that ends the walk
}

TEST(RadiusPacket, LengthLimitsRefuseGrowthPast4096) {
  TRadiusPacket p(kAccessRequest, nullptr);
  TRadiusAttribute a;
  p.SetLength(4095);
  EXPECT_EQ(p.AddAttribute(kUserName, a), -1);
  EXPECT_FALSE(a.Valid());
  p.SetLength(4091);
  ASSERT_EQ(p.AddAttribute(5, a), 0);
  EXPECT_EQ(a.SetInteger(1), -1);
  EXPECT_EQ(p.GetLength(), 4091);
  p.SetLength(4090);
  ASSERT_EQ(p.AddAttribute(5, a), 0);
  EXPECT_EQ(a.SetInteger(1), 0);
  EXPECT_EQ(p.GetLength(), 4096);
}

TEST(RadiusPacket, StringLimits) {
  TRadiusPacket p(kAccessRequest, nullptr);
  TRadiusAttribute a;
  p.AddAttribute(kUserName, a);
  EXPECT_EQ(a.SetString(""), -1);
  EXPECT_EQ(a.SetString(std::string(254, 'a')), -1);
  EXPECT_EQ(a.SetString(std::string(253, 'a')), 0);
  EXPECT_EQ(a.GetLength(), 255);
}

TEST(RadiusPacket, HiddenPasswordsRoundTripWithTheRightSecretOnly) {
  TRadiusSecret secret("s3cret"), other("other");
  for (std::string clear : {"", "abcde", "exactly16bytes!!", "a password of more than 16"}) {
    TRadiusPacket p(kAccessRequest, &secret);
    TRadiusAttribute a;
    p.AddAttribute(kUserPassword, a);
    ASSERT_EQ(a.SetPassword(clear), 0);
    size_t padded = clear.empty() ? 16 : (clear.size() + 15) / 16 * 16;
    EXPECT_EQ(a.GetLength(), padded + 2) << clear;
    // The value on the wire is not the clear text.
    if (!clear.empty()) {
      EXPECT_EQ(std::string(p.Bytes()).find(clear), std::string::npos);
    }
    // A received copy (no cache) reads it back with the secret.
    TRadiusPacket r = TRadiusPacket::CreateReceived({}, p.Buffer(), p.GetLength());
    TRadiusAttribute ra;
    ASSERT_EQ(r.FindAttribute(kUserPassword, ra), 0);
    std::string back;
    ASSERT_EQ(ra.GetPassword(back, &secret), 0);
    EXPECT_EQ(back, clear.empty() ? std::string(1, '\0') : clear);
    ASSERT_EQ(ra.GetPassword(back, &other), 0);
    EXPECT_NE(back, clear);
    // Without any secret only the packet that wrote it knows the clear text.
    EXPECT_EQ(ra.GetPassword(back), -1);
  }
}

TEST(RadiusPacket, PasswordHidingMatchesAnIndependentComputation) {
  TRadiusSecret secret("xyzzy5461");
  TRadiusPacket p(kAccessRequest, &secret);
  TRadiusAttribute a;
  p.AddAttribute(kUserPassword, a);
  a.SetPassword("arctangent");
  TRadiusAuthenticator ra = p.GetAuthenticator();
  std::string block = std::string("arctangent") + std::string(6, '\0');
  TMD5Context ctx;
  ctx.Update(secret.Text());
  ctx.Update(ra.data(), 16);
  TMD5Digest key = ctx.Final();
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(p.Buffer()[a.ValueOffset() + i], static_cast<uint8_t>(block[i] ^ key[i])) << i;
  }
  EXPECT_EQ(a.SetPassword(std::string(129, 'a')), -1);
}

TEST(RadiusPacket, ReplyCarriesTheResponseAuthenticatorAndProxyState) {
  TRadiusSecret secret("shared");
  TRadiusPacket request(kAccessRequest, &secret);
  TRadiusAttribute a;
  request.SetIdentifier(42);
  request.AddAttribute(kProxyState, a);
  a.SetString("first");
  request.AddAttribute(kUserName, a);
  a.SetString("bob");
  request.AddAttribute(kProxyState, a);
  a.SetString("second");
  std::string sent;
  TRadiusPacket received = TRadiusPacket::CreateReceived([&](std::string_view b) { sent = b; },
                                                         request.Buffer(), request.GetLength());
  received.SetSecret(&secret);

  TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, received, true);
  reply.AddAttribute(27, a);
  a.SetInteger(600);
  reply.SendOnBinding(true);
  ASSERT_GE(sent.size(), 20u);
  EXPECT_EQ(uint8_t(sent[0]), kAccessAccept);
  EXPECT_EQ(uint8_t(sent[1]), 42);
  // MD5(code + identifier + length + request authenticator + attributes + secret)
  TRadiusAuthenticator reqAuth = request.GetAuthenticator();
  TMD5Context ctx;
  ctx.Update(sent.data(), 4);
  ctx.Update(reqAuth.data(), 16);
  ctx.Update(sent.data() + 20, sent.size() - 20);
  ctx.Update(secret.Text());
  TMD5Digest expected = ctx.Final();
  EXPECT_EQ(std::memcmp(expected.data(), sent.data() + 4, 16), 0);
  // Proxy-State copied in order.
  TRadiusPacket back =
      TRadiusPacket::CreateReceived({}, reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
  std::vector<std::string> states;
  for (int rc = back.FirstAttribute(a); rc == 0; rc = back.NextAttribute(a)) {
    std::string v;
    if (a.GetType() == kProxyState && a.GetString(v) == 0) states.push_back(v);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"first", "second"}));
  // Asked for, the Message-Authenticator comes first, ahead of what was copied from the
  // request, signed over the request's authenticator.
  ASSERT_EQ(back.FirstAttribute(a), 0);
  EXPECT_EQ(a.GetType(), kMessageAuthenticator);
  EXPECT_TRUE(back.CheckMessageAuthenticator(reqAuth, secret));
}

TEST(RadiusPacket, RequestsGetFreshAuthenticators) {
  TRadiusPacket a(kAccessRequest, nullptr), b(kAccessRequest, nullptr);
  EXPECT_NE(a.GetAuthenticator(), b.GetAuthenticator());
}

TEST(RadiusPacket, MessageAuthenticatorSignsAndDetectsTampering) {
  TRadiusSecret secret("shared");
  TRadiusPacket p(kAccessRequest, &secret);
  TRadiusAttribute a;
  p.AddAttribute(kUserName, a);
  a.SetString("bob");
  ASSERT_EQ(p.AddMessageAuthenticator(), 0);
  p.SignRequest();
  EXPECT_TRUE(p.CheckMessageAuthenticator(p.GetAuthenticator(), secret));
  EXPECT_FALSE(p.CheckMessageAuthenticator(p.GetAuthenticator(), TRadiusSecret("wrong")));
  p.Buffer()[24] ^= 1;  // a byte of the user name
  EXPECT_FALSE(p.CheckMessageAuthenticator(p.GetAuthenticator(), secret));
}

TEST(RadiusPacket, VendorAttributesRoundTrip) {
  TRadiusPacket p(kAccessAccept, nullptr);
  TRadiusAttribute a;
  p.AddAttribute(kVendorSpecific, a);
  a.SetVendorId(14122);
  a.SetVendorType(7);
  ASSERT_EQ(a.SetVendorString("rate"), 0);
  p.AddAttribute(kVendorSpecific, a);
  a.SetVendorId(14122);
  a.SetVendorType(8);
  ASSERT_EQ(a.SetVendorInteger(512000), 0);
  EXPECT_EQ(CheckRadiusDatagram(p.Buffer(), p.GetLength()), TRadiusMalformed::kNone);
  ASSERT_EQ(p.FindVendorAttribute(14122, 8, a), 0);
  EXPECT_EQ(a.GetLength(), 12);
  std::string v;
  ASSERT_EQ(p.FindVendorAttribute(14122, 7, a), 0);
  ASSERT_EQ(a.GetVendorString(v), 0);
  EXPECT_EQ(v, "rate");
  EXPECT_EQ(p.FindVendorAttribute(14122, 9, a), -1);
  TRadiusAttribute plain;
  p.AddAttribute(kUserName, plain);
  EXPECT_EQ(plain.SetVendorId(1), -1);
}

TEST(RadiusPacket, DumpMasksPasswordsAndNamesTheFields) {
  TRadiusSecret secret("shared");
  TRadiusPacket p(kAccessRequest, &secret);
  TRadiusAttribute a;
  p.AddAttribute(kUserName, a);
  a.SetString("bob");
  p.AddAttribute(kUserPassword, a);
  a.SetPassword("topsecret");
  p.AddAttribute(kNasIpAddress, a);
  a.SetAddress(htonl(0x0A000001));
  std::string hidden(reinterpret_cast<const char*>(p.Buffer()) + a.GetOffset() - 16, 16);
  std::string dump = p.DumpToText();
  EXPECT_NE(dump.find(" 1  Code = Access-Request (1)\r\n"), std::string::npos);
  EXPECT_NE(dump.find(" 5  User-Name (1) = 'bob'( 62 6f 62 )\r\n"), std::string::npos);
  EXPECT_NE(dump.find(" 6  NAS-IP-Address (4) = 10.0.0.1 ( 0a 00 00 01 )"), std::string::npos);
  EXPECT_EQ(dump.find("topsecret"), std::string::npos);
  // Neither are the hidden bytes shown, in the value or the raw lines.
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02x", uint8_t(hidden[0]));
  std::string firstHidden = std::string(hex) + " ";
  std::snprintf(hex, sizeof hex, "%02x", uint8_t(hidden[1]));
  EXPECT_EQ(dump.find(firstHidden + hex + " "), std::string::npos);
}

// A one-shot responder on loopback for the client side.
class Responder {
 public:
  Responder() : socket_(TUdpSocket::Bind("127.0.0.1", 0)) {}
  uint16_t Port() const { return socket_.LocalPort(); }
  // Answers each request it sees with what make() builds from it, count times.
  void Serve(int count, std::function<std::string(TRadiusPacket&)> make) {
    thread_ = std::thread([this, count, make] {
      std::array<uint8_t, 4096> in;
      for (int i = 0; i < count; ++i) {
        auto d = socket_.ReceiveWithin(in.data(), in.size(), 3s);
        if (!d) return;
        TRadiusPacket req = TRadiusPacket::CreateReceived({}, in.data(), d->Size);
        socket_.SendTo(d->From, make(req));
      }
    });
  }
  ~Responder() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  TUdpSocket socket_;
  std::thread thread_;
};

std::string AcceptFor(TRadiusPacket& req, const TRadiusSecret& secret, uint8_t idDelta = 0) {
  TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, req);
  reply.SetIdentifier(static_cast<uint8_t>(req.GetIdentifier() + idDelta));
  reply.ComputeResponseAuthenticator(&secret);
  return std::string(reply.Bytes());
}

TEST(RadiusClient, SendAndWaitTakesOnlyTheMatchingAnswer) {
  TRadiusSecret secret("shared"), other("other");
  struct Row {
    const char* name;
    std::function<std::string(TRadiusPacket&)> answer;
    bool accepted;
  };
  std::vector<Row> rows = {
      {"right secret", [&](TRadiusPacket& r) { return AcceptFor(r, secret); }, true},
      {"other secret", [&](TRadiusPacket& r) { return AcceptFor(r, other); }, false},
      {"other identifier", [&](TRadiusPacket& r) { return AcceptFor(r, secret, 1); }, false},
      {"19 bytes", [&](TRadiusPacket& r) { return AcceptFor(r, secret).substr(0, 19); }, false},
  };
  for (const Row& row : rows) {
    Responder responder;
    responder.Serve(2, row.answer);
    TRadiusPacket request(kAccessRequest, &secret);
    request.SetIdentifier(9);
    auto answer = request.SendAndWait("127.0.0.1", responder.Port(), 2, 300ms);
    EXPECT_EQ(answer.has_value(), row.accepted) << row.name;
    if (answer) {
      EXPECT_EQ(answer->GetCode(), kAccessAccept);
    }
  }
}

TEST(RadiusClient, SilentPeerGivesNoneAfterTheTries) {
  TUdpSocket silent = TUdpSocket::Bind("127.0.0.1", 0);
  TRadiusSecret secret("shared");
  TRadiusPacket request(kAccessRequest, &secret);
  EXPECT_FALSE(request.SendAndWait("127.0.0.1", silent.LocalPort(), 3, 100ms));
  // Each try retransmitted the same datagram.
  std::array<uint8_t, 4096> in;
  int seen = 0;
  while (auto d = silent.Receive(in.data(), in.size())) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), d->Size), request.Bytes());
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace qw
