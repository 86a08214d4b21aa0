#include "aaa/RadiusServerStack.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/DataFolder.h"
#include "support/LoopCall.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

constexpr const char* kStackSecret = "testing123";

// A stack on a loopback port with its loop on a thread of its own; the stack lives on
// that thread. The request event is the test's.
class RadiusStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] {
      loop_.AttachToThisThread();
      loop_.Run();
    });
    OnLoop([this] {
      stack_ = std::make_unique<TRadiusServerStack>(loop_, kStackSecret, "test", 0, "127.0.0.1");
      stack_->SetActive(true);
      stack_->SetOnRequest([this](TRadiusPacket& p, const std::string& from) {
        ++requests_;
        if (onRequest_) onRequest_(p, from);
      });
    });
    port_ = stack_->LocalPort();
  }
  void TearDown() override {
    OnLoop([this] { stack_.reset(); });
    loop_.Stop();
    thread_.join();
  }
  void OnLoop(const std::function<void()>& fn) { test::RunOnLoop(loop_, fn); }

  // Sends bytes and returns the answer, if one comes within the wait.
  std::optional<std::string> Exchange(std::string_view bytes,
                                      std::chrono::milliseconds wait = 500ms) {
    client_.SendTo({htonl(INADDR_LOOPBACK), port_}, bytes);
    std::array<uint8_t, 4096> in;
    auto d = client_.ReceiveWithin(in.data(), in.size(), wait);
    if (!d) return std::nullopt;
    return std::string(reinterpret_cast<char*>(in.data()), d->Size);
  }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  std::thread thread_;
  std::unique_ptr<TRadiusServerStack> stack_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::function<void(TRadiusPacket&, const std::string&)> onRequest_;
  TUdpSocket client_ = TUdpSocket::Open();
  TRadiusSecret secret_{kStackSecret};
};

TRadiusPacket PapRequest(const TRadiusSecret& secret, const std::string& user,
                         const std::string& password) {
  TRadiusPacket p(kAccessRequest, &secret);
  TRadiusAttribute a;
  p.AddAttribute(kUserName, a);
  a.SetString(user);
  p.AddAttribute(kUserPassword, a);
  a.SetPassword(password);
  return p;
}

TRadiusPacket Parse(const std::string& bytes) {
  return TRadiusPacket::CreateReceived({}, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
}

// The checked answer to request: identifier, response authenticator and
// Message-Authenticator under the shared secret.
void ExpectSignedReply(const std::string& reply, TRadiusPacket& request,
                       const TRadiusSecret& secret) {
  ASSERT_GE(reply.size(), 20u);
  EXPECT_EQ(uint8_t(reply[1]), request.GetIdentifier());
  TRadiusAuthenticator expected =
      RadiusAuthenticatorOver(reply, request.GetAuthenticator(), secret);
  EXPECT_EQ(std::memcmp(expected.data(), reply.data() + 4, 16), 0);
  TRadiusPacket back = Parse(reply);
  EXPECT_TRUE(back.HasMessageAuthenticator());
  EXPECT_TRUE(back.CheckMessageAuthenticator(request.GetAuthenticator(), secret));
}

TEST_F(RadiusStackTest, PapComparesWithoutCaseAndRejectsWithTheDefaultText) {
  onRequest_ = [this](TRadiusPacket& p, const std::string& from) {
    EXPECT_EQ(from, "127.0.0.1");
    TRadiusAttribute pw;
    ASSERT_EQ(p.FindAttribute(kUserPassword, pw), 0);
    if (stack_->CheckPAP(p, "Secret", false, pw)) {
      TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
      stack_->SendReply(reply);
    }
  };
  TRadiusPacket good = PapRequest(secret_, "bob", "sECRET");
  auto reply = Exchange(good.Bytes());
  ASSERT_TRUE(reply);
  EXPECT_EQ(uint8_t((*reply)[0]), kAccessAccept);
  ExpectSignedReply(*reply, good, secret_);

  TRadiusPacket bad = PapRequest(secret_, "bob", "wrong");
  reply = Exchange(bad.Bytes());
  ASSERT_TRUE(reply);
  EXPECT_EQ(uint8_t((*reply)[0]), kAccessReject);
  ExpectSignedReply(*reply, bad, secret_);
  TRadiusPacket rejected = Parse(*reply);
  EXPECT_EQ(rejected.StringAttribute(kReplyMessage),
            "Error%20%3A%20wrong%20username%20or%20password");
}

TEST_F(RadiusStackTest, ChapWithAndWithoutItsAttributes) {
  std::atomic<int> accepted{0};
  onRequest_ = [&](TRadiusPacket& p, const std::string&) {
    if (stack_->CheckCHAP(p, "pass", false)) {
      ++accepted;
      TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
      stack_->SendReply(reply);
    }
  };
  auto chap = [&](bool withChallenge, const std::string& password) {
    TRadiusPacket p(kAccessRequest, &secret_);
    TRadiusAttribute a;
    std::string challenge = "0123456789abcdef";
    if (!withChallenge) {
      auto auth = p.GetAuthenticator();
      challenge.assign(reinterpret_cast<char*>(auth.data()), 16);
    }
    uint8_t ident = 5;
    TMD5Context ctx;
    ctx.Update(&ident, 1);
    ctx.Update(password);
    ctx.Update(challenge);
    TMD5Digest d = ctx.Final();
    p.AddAttribute(kChapPassword, a);
    a.SetString(std::string(1, char(ident)) + std::string(reinterpret_cast<char*>(d.data()), 16));
    if (withChallenge) {
      p.AddAttribute(kChapChallenge, a);
      a.SetString(challenge);
    }
    return p;
  };
  for (bool withChallenge : {true, false}) {
    TRadiusPacket good = chap(withChallenge, "pass");
    auto reply = Exchange(good.Bytes());
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[0]), kAccessAccept) << withChallenge;
    TRadiusPacket bad = chap(withChallenge, "nope");
    reply = Exchange(bad.Bytes());
    ASSERT_TRUE(reply);
    EXPECT_EQ(uint8_t((*reply)[0]), kAccessReject) << withChallenge;
  }
  EXPECT_EQ(accepted, 2);

  // No CHAP-Password at all: a challenge, not a reject.
  TRadiusPacket none(kAccessRequest, &secret_);
  TRadiusAttribute a;
  none.AddAttribute(kUserName, a);
  a.SetString("bob");
  auto reply = Exchange(none.Bytes());
  ASSERT_TRUE(reply);
  TRadiusPacket challenge = Parse(*reply);
  EXPECT_EQ(challenge.GetCode(), kAccessChallenge);
  EXPECT_EQ(challenge.StringAttribute(kReplyMessage), "Challenge requested");
  ASSERT_EQ(challenge.FindAttribute(kState, a), 0);
  EXPECT_EQ(a.GetInteger(), 0u);
}

TEST_F(RadiusStackTest, BadDatagramsReachNoHandlerAndGetNoAnswer) {
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket valid = PapRequest(secret_, "bob", "x");
  std::string bytes(valid.Bytes());

  std::string lying = bytes;
  lying.resize(200, '\0');
  lying[2] = 0x01, lying[3] = 0x2C;  // says 300, 200 arrive

  TRadiusSecret wrong("wrong");
  TRadiusPacket acct(kAccountingRequest, &wrong);
  TRadiusAttribute a;
  acct.AddAttribute(kUserName, a);
  a.SetString("bob");
  acct.ComputeRequestAuthenticator();

  TRadiusPacket badMac = PapRequest(wrong, "bob", "x");
  badMac.AddMessageAuthenticator();
  badMac.SignRequest();

  TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, valid);

  for (const std::string& d : {bytes.substr(0, 19), lying, std::string(acct.Bytes()),
                               std::string(badMac.Bytes()), std::string(reply.Bytes())}) {
    EXPECT_FALSE(Exchange(d, 200ms));
  }
  EXPECT_EQ(requests_, 0);
  OnLoop([&] { EXPECT_EQ(stack_->Counters().Dropped, 5u); });
  // One log line for the burst, naming the first reason.
  std::string log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_NE(log.find("shorter than the 20-byte header"), std::string::npos);
  EXPECT_EQ(log.find("length field past the datagram"), std::string::npos);

  // The same accounting request signed with the right secret is handled.
  acct.SetSecret(&secret_);
  acct.ComputeRequestAuthenticator();
  Exchange(acct.Bytes(), 200ms);
  EXPECT_EQ(requests_, 1);
}

TEST_F(RadiusStackTest, RetransmissionIsAnsweredFromTheCacheOnce) {
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket p = PapRequest(secret_, "bob", "x");
  auto first = Exchange(p.Bytes());
  auto second = Exchange(p.Bytes());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(requests_, 1);
  // A new request (new authenticator) with the same identifier is a new request.
  TRadiusPacket q = PapRequest(secret_, "bob", "x");
  q.SetIdentifier(p.GetIdentifier());
  EXPECT_TRUE(Exchange(q.Bytes()));
  EXPECT_EQ(requests_, 2);
}

TEST_F(RadiusStackTest, AnUnansweredRequestIsDecidedAgainWhenRetransmitted) {
  // The first try fails (a database error, say) and answers nothing; the retry answers.
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    if (requests_ == 1) return;
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket p = PapRequest(secret_, "bob", "x");
  EXPECT_FALSE(Exchange(p.Bytes(), 200ms));
  auto second = Exchange(p.Bytes());
  ASSERT_TRUE(second);
  ExpectSignedReply(*second, p, secret_);
  EXPECT_EQ(requests_, 2);
  // Answered now: a third copy comes from the cache.
  auto third = Exchange(p.Bytes());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(requests_, 2);
}

// A batch's replies leave only after its End says the batch is stored; a batch not stored
// answers nothing and caches nothing, so the retransmission is decided again.
TEST_F(RadiusStackTest, ABatchAnswersOnlyOnceStored) {
  struct Batch : TRadiusBatch {
    int begun = 0;
    bool store = false;
    bool replyBeforeEnd = false;
    int fd = -1;
    void Begin() override { ++begun; }
    bool End() override {
      char byte;
      replyBeforeEnd = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      return store;
    }
  } batch;
  batch.fd = client_.Fd();
  OnLoop([&] { stack_->SetBatch(&batch); });
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket p = PapRequest(secret_, "bob", "x");
  EXPECT_FALSE(Exchange(p.Bytes(), 200ms));
  EXPECT_EQ(requests_, 1);
  OnLoop([&] { batch.store = true; });
  auto second = Exchange(p.Bytes());
  ASSERT_TRUE(second);
  ExpectSignedReply(*second, p, secret_);
  EXPECT_EQ(requests_, 2);
  OnLoop([&] {
    EXPECT_EQ(batch.begun, 2);
    EXPECT_FALSE(batch.replyBeforeEnd);
    stack_->SetBatch(nullptr);
  });
  // Stored and cached: the third copy is answered from the cache.
  auto third = Exchange(p.Bytes());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(requests_, 2);
}

TEST_F(RadiusStackTest, RequiredMessageAuthenticator) {
  OnLoop([this] { stack_->SetRequireMessageAuthenticator(true); });
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket without = PapRequest(secret_, "bob", "x");
  EXPECT_FALSE(Exchange(without.Bytes(), 200ms));
  TRadiusPacket with = PapRequest(secret_, "bob", "x");
  with.AddMessageAuthenticator();
  with.SignRequest();
  EXPECT_TRUE(Exchange(with.Bytes()));
  EXPECT_EQ(requests_, 1);
}

TEST_F(RadiusStackTest, LongRejectTextIsCutAtAWholeEscape) {
  onRequest_ = [this](TRadiusPacket& p, const std::string&) {
    stack_->SendAccessReject(p, std::string(200, ' '));
  };
  TRadiusPacket p = PapRequest(secret_, "bob", "x");
  auto reply = Exchange(p.Bytes());
  ASSERT_TRUE(reply);
  auto text = Parse(*reply).StringAttribute(kReplyMessage);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), 253u);
  EXPECT_EQ(text->size() % 3, 0u);  // "%20" whole, never cut in half
}

TEST_F(RadiusStackTest, AccountingKeys) {
  std::string user, session;
  bool found = false;
  onRequest_ = [&](TRadiusPacket& p, const std::string&) {
    found = TRadiusServerStack::GetAccountingKeys(p, user, session);
    TRadiusPacket reply = TRadiusPacket::CreateReply(kAccountingResponse, p);
    stack_->SendReply(reply);
  };
  TRadiusPacket acct(kAccountingRequest, &secret_);
  TRadiusAttribute a;
  acct.AddAttribute(kUserName, a);
  a.SetString("bob");
  acct.AddAttribute(kAcctSessionId, a);
  a.SetString("80000001");
  acct.ComputeRequestAuthenticator();
  auto reply = Exchange(acct.Bytes());
  ASSERT_TRUE(reply);
  EXPECT_EQ(uint8_t((*reply)[0]), kAccountingResponse);
  EXPECT_TRUE(found);
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(session, "80000001");
}

// radclient, the reference RADIUS client, as the access server.
class RadclientTest : public RadiusStackTest {
 protected:
  void SetUp() override {
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    RadiusStackTest::SetUp();
    onRequest_ = [this](TRadiusPacket& p, const std::string&) {
      bool ok = false;
      TRadiusAttribute pw;
      if (p.FindAttribute(kUserPassword, pw) == 0) {
        ok = stack_->CheckPAP(p, "pass", true, pw);
      } else {
        ok = stack_->CheckCHAP(p, "pass", true);
      }
      if (!ok) return stack_->SendAccessReject(p, "");
      TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessAccept, p);
      TRadiusAttribute a;
      reply.AddAttribute(kSessionTimeout, a);
      a.SetInteger(3600);
      stack_->SendReply(reply);
    };
  }
  ProcessResult Radclient(const std::string& attributes, const std::string& secret) {
    std::string file = test::PutFile(dir_, "request.txt", attributes);
    return RunProcess({"radclient", "-x", "-r", "1", "-t", "1", "-f", file,
                       "127.0.0.1:" + std::to_string(port_), "auth", secret});
  }
  test::TempDir dir_;
};

TEST_F(RadclientTest, PapAndChapAcceptAndReject) {
  struct Row {
    const char* attributes;
    const char* secret;
    const char* expect;  // in radclient's output; empty: no answer at all
  };
  const Row rows[] = {
      {"User-Name = bob\nUser-Password = PASS\nMessage-Authenticator = 0x00\n", kStackSecret,
       "Access-Accept"},
      {"User-Name = bob\nUser-Password = other\n", kStackSecret, "Access-Reject"},
      {"User-Name = bob\nCHAP-Password = pass\n", kStackSecret, "Access-Accept"},
      {"User-Name = bob\nCHAP-Password = other\n", kStackSecret, "Access-Reject"},
      {"User-Name = bob\nUser-Password = pass\nMessage-Authenticator = 0x00\n", "wrong", ""},
  };
  for (const Row& row : rows) {
    ProcessResult r = Radclient(row.attributes, row.secret);
    ASSERT_TRUE(r.started) << r.error;
    if (*row.expect) {
      EXPECT_NE(r.output.find(row.expect), std::string::npos) << row.attributes << r.output;
      EXPECT_EQ(r.output.find("invalid"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output.find("Received"), std::string::npos) << r.output;
      EXPECT_NE(r.exitCode, 0);
    }
  }
  EXPECT_EQ(requests_, 4);
}

}  // namespace
}  // namespace qw
