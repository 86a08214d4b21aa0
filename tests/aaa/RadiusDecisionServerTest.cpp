// What the decisions read of a request and how their answer goes on the wire.
#include "aaa/RadiusDecisionServer.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support/DataFolder.h"

namespace qw {
namespace {

using namespace radius;

constexpr const char* kDecisionSecret = "decisions";

class RadiusDecisionServerTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.AttachToThisThread(); }
  // A received request: the bytes of packet, as the stack hands them over.
  TRadiusPacket Received(TRadiusPacket& packet) {
    std::string_view bytes = packet.Bytes();
    TRadiusPacket r = TRadiusPacket::CreateReceived(
        {}, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    r.SetSecret(&stack_.Secret());
    return r;
  }
  test::ScopedDataFolder data_;
  EventLoop loop_;
  TRadiusServerStack stack_{loop_, kDecisionSecret, "test", 0, "127.0.0.1"};
  TRadiusSecret secret_{kDecisionSecret};
};

TEST_F(RadiusDecisionServerTest, DecodeReadsOnlyWellFormedValues) {
  TRadiusPacket p(kAccountingRequest, &secret_);
  TRadiusAttribute a;
  p.AddAttribute(kFramedIpAddress, a);
  a.SetAddress(htonl(0x0a000102));  // 10.0.1.2
  p.AddAttribute(kAcctInputOctets, a);
  a.SetString("12345");  // five bytes: not an integer
  p.AddAttribute(kAcctOutputOctets, a);
  a.SetInteger(4294967295u);
  p.AddAttribute(kAcctStatusType, a);
  a.SetInteger(3);
  p.AddAttribute(kVendorSpecific, a);
  a.SetVendorId(kVendorWISPr);
  a.SetVendorType(kWISPrLogoffURL);
  a.SetVendorString("http://10.1.0.1:3990/logoff");
  p.AddAttribute(kAcctSessionTime, a);
  a.SetInteger(90);
  p.AddAttribute(kEventTimestamp, a);
  a.SetString("123");  // three bytes: not a time
  TRadiusPacket r = Received(p);
  TRadiusRequestData d = TRadiusDecisionServer::Decode(r, "192.0.2.7", stack_);
  EXPECT_EQ(d.Code, kAccountingRequest);
  EXPECT_EQ(d.Sender, "192.0.2.7");
  EXPECT_EQ(d.FramedIPAddress, "10.0.1.2");
  EXPECT_FALSE(d.AcctInputOctets);
  EXPECT_EQ(d.AcctOutputOctets, 4294967295u);
  EXPECT_EQ(d.AcctStatusType, 3u);
  EXPECT_EQ(d.WISPrLogoffURL, "http://10.1.0.1:3990/logoff");
  EXPECT_FALSE(d.UserName);
  EXPECT_FALSE(d.PasswordMatches);  // accounting proves no password
  EXPECT_EQ(d.AcctSessionTime, 90u);
  EXPECT_FALSE(d.EventTimestamp);
  EXPECT_FALSE(d.MessageAuthenticator);
}

TEST_F(RadiusDecisionServerTest, TheProofIsJudgedBeforeAnyCheckCanAnswer) {
  struct Row {
    const char* what;
    std::function<void(TRadiusPacket&)> add;
    TRadiusRequestData::TProof proof;
    const char* matching;  // a password that matches, or nullptr
  };
  using TProof = TRadiusRequestData::TProof;
  const Row rows[] = {
      {"PAP",
       [](TRadiusPacket& p) {
         TRadiusAttribute a;
         p.AddAttribute(kUserPassword, a);
         a.SetPassword("Secret1");
       },
       TProof::kPAP, "secret1"},
      {"CHAP-Password of the wrong length",
       [](TRadiusPacket& p) {
         TRadiusAttribute a;
         p.AddAttribute(kChapPassword, a);
         a.SetString("short");
       },
       TProof::kUnreadable, nullptr},
      {"nothing", [](TRadiusPacket&) {}, TProof::kNone, nullptr},
  };
  for (const Row& row : rows) {
    TRadiusPacket p(kAccessRequest, &secret_);
    TRadiusAttribute a;
    p.AddAttribute(kUserName, a);
    a.SetString("ann");
    row.add(p);
    TRadiusPacket r = Received(p);
    TRadiusRequestData d = TRadiusDecisionServer::Decode(r, "127.0.0.1", stack_);
    EXPECT_EQ(d.Proof, row.proof) << row.what;
    if (row.matching) {
      EXPECT_TRUE(d.PasswordMatches(row.matching)) << row.what;
      EXPECT_FALSE(d.PasswordMatches("other")) << row.what;
    }
  }
  // A PAP password hidden with another secret reads as something else: no match.
  TRadiusSecret other("other");
  TRadiusPacket p(kAccessRequest, &other);
  TRadiusAttribute a;
  p.AddAttribute(kUserPassword, a);
  a.SetPassword("Secret1");
  TRadiusPacket r = Received(p);
  TRadiusRequestData d = TRadiusDecisionServer::Decode(r, "127.0.0.1", stack_);
  ASSERT_NE(d.Proof, TProof::kNone);
  if (d.Proof == TProof::kPAP) {
    EXPECT_FALSE(d.PasswordMatches("Secret1"));
  }
}

TEST_F(RadiusDecisionServerTest, EncodePutsTheLimitsInTheirVendorAttributes) {
  TRadiusPacket p(kAccessRequest, &secret_);
  TRadiusPacket request = Received(p);
  TRadiusAnswer answer;
  answer.Kind = TRadiusAnswer::TKind::kAccessAccept;
  answer.SessionTimeout = 7200;
  answer.MikrotikTotalLimit = 0;
  answer.MikrotikTotalLimitGigawords = 1;
  answer.WISPrBandwidthMaxDown = 8192000;
  answer.WISPrRedirectionURL = "http://10.0.0.1/LoginOK.htm?Username=ann";
  answer.ReplyMessage = "Login successfully !";
  TRadiusPacket reply;
  ASSERT_TRUE(TRadiusDecisionServer::Encode(answer, request, reply));
  EXPECT_EQ(reply.GetCode(), kAccessAccept);
  EXPECT_EQ(reply.GetIdentifier(), request.GetIdentifier());
  TRadiusAttribute a;
  ASSERT_EQ(reply.FindAttribute(kSessionTimeout, a), 0);
  EXPECT_EQ(a.GetInteger(), 7200u);
  EXPECT_NE(reply.FindAttribute(kIdleTimeout, a), 0);  // unset: not sent
  ASSERT_EQ(reply.FindVendorAttribute(kVendorMikrotik, kMikrotikTotalLimitGigawords, a), 0);
  EXPECT_EQ(a.GetLength(), 12);
  ASSERT_EQ(reply.FindVendorAttribute(kVendorMikrotik, kMikrotikTotalLimit, a), 0);
  ASSERT_EQ(reply.FindVendorAttribute(kVendorWISPr, kWISPrBandwidthMaxDown, a), 0);
  std::string text;
  ASSERT_EQ(reply.FindVendorAttribute(kVendorWISPr, kWISPrRedirectionURL, a), 0);
  ASSERT_EQ(a.GetVendorString(text), 0);
  EXPECT_EQ(text, answer.WISPrRedirectionURL);
  EXPECT_EQ(reply.StringAttribute(kReplyMessage), "Login successfully !");
  // The whole reply is well formed.
  std::string_view bytes = reply.Bytes();
  EXPECT_EQ(CheckRadiusDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            TRadiusMalformed::kNone);
  // No answer, and a reject (sent by the stack), encode nothing here.
  answer.Kind = TRadiusAnswer::TKind::kNone;
  EXPECT_FALSE(TRadiusDecisionServer::Encode(answer, request, reply));
  answer.Kind = TRadiusAnswer::TKind::kAccessReject;
  EXPECT_FALSE(TRadiusDecisionServer::Encode(answer, request, reply));
}

}  // namespace
}  // namespace qw
