// The SIP registrar and proxy against datagrams of phones, carriers and strangers, with a
// recording transport and a virtual clock, on every database kind; and the routing and
// rating of dialled numbers by the rate tables.
#include "aaa/SipEngine.h"

#include <fmt/format.h>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "aaa/SipDigest.h"
#include "datastore/DatabaseFixture.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

const TDateTime kStart = EncodeDate(2026, 12, 14) + EncodeTime(18, 30, 0, 0);
constexpr const char* kServer = "10.0.0.1";
constexpr const char* kPhone = "10.0.0.20";
constexpr uint16_t kPhonePort = 5062;
constexpr const char* kCarrier = "198.51.100.7";
constexpr uint16_t kCarrierPort = 5070;
constexpr const char* kPublic = "203.0.113.5";

using test::M;

TUdpEndpoint At(const char* address, uint16_t port) {
  return ResolveUdpEndpoint(address, port);
}

struct TSent {
  TUdpEndpoint To;
  TSipMessage Message;
};

class RecordingTransport : public TSipTransport {
 public:
  void Send(const TUdpEndpoint& to, std::string_view bytes) override {
    TSipParseResult r = ParseSipDatagram(bytes);
    ASSERT_EQ(r.Reason, TSipMalformed::kNone) << bytes;
    sent.push_back({to, r.Message});
  }
  std::vector<TSent> Take() { return std::exchange(sent, {}); }
  std::vector<TSent> sent;
};

// A request as a phone or carrier writes it; extra lines end with CR LF.
std::string Request(const std::string& method, const std::string& uri, const std::string& callId,
                    int cseq, const std::string& extra = "", const std::string& via = "",
                    const std::string& body = "") {
  const std::string v = via.empty() ? fmt::format("SIP/2.0/UDP {}:{};branch=z9hG4bKphone{}{}",
                                                  kPhone, kPhonePort, method, cseq)
                                    : via;
  return fmt::format(
      "{} {} SIP/2.0\r\nVia: {}\r\nFrom: \"Ann\" <sip:201@{}>;tag=ph1\r\nTo: <{}>\r\n"
      "Call-ID: {}\r\nCSeq: {} {}\r\nContact: <sip:201@{}:{}>\r\n{}Content-Length: {}\r\n\r\n{}",
      method, uri, v, kServer, uri, callId, cseq, method == "ACK" ? "ACK" : method, kPhone,
      kPhonePort, extra, body.size(), body);
}

// A request within a call: the To header carries toTag (none when empty), the From tag is
// fromTag.
std::string WithTags(std::string text, const std::string& fromTag, const std::string& toTag) {
  const size_t from = text.find(";tag=ph1\r\n");
  text.replace(from, 10, fromTag.empty() ? std::string("\r\n") : ";tag=" + fromTag + "\r\n");
  if (!toTag.empty()) {
    const size_t to = text.find("\r\n", text.find("\r\nTo: ") + 2);
    text.insert(to, ";tag=" + toTag);
  }
  return text;
}

std::string Invite(const std::string& callId, const std::string& extra = "Max-Forwards: 70\r\n") {
  return Request("INVITE", fmt::format("sip:0039061234567@{}", kServer), callId, 1, extra);
}

// The carrier's answer to what the proxy sent it.
std::string AnswerTo(const TSipMessage& forwarded, int code, const std::string& reason,
                     const std::string& toTag = "carrier1") {
  TSipMessage answer = MakeSipResponse(forwarded, code, reason, toTag);
  if (code == 200 && forwarded.MethodId() == TSipMethod::kInvite) {
    for (const std::string& rr : forwarded.HeaderValues("Record-Route"))
      answer.AddHeader("Record-Route", rr);
    answer.AddHeader("Contact", fmt::format("<sip:0039061234567@{}:{}>", kCarrier, kCarrierPort));
  }
  return answer.ToText();
}

class SipEngineTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    if (HasFatalFailure()) return;
    auto config = std::make_unique<TServerConfig>();
    config->UsaVoip = true;
    config->SpecificaIndirizzoPubblico = true;
    config->NATTraversal = false;
    config->PrefissoInternazionale = "0039";
    config->LoginRegistrazione = "phones";
    config->PasswordRegistrazione = "phone-secret";
    ServerConfig.Set(std::move(config));
    for (const char* table : {"VoIPZoneRates", "VoIPCarrier", "VoIPCarrierRates"})
      Db().ExecSQL(std::string("Delete From ") + table);
    carrierId_ = AddCarrier("Cheap", kCarrier, kCarrierPort, true);
    AddZone("0039", "Italy", 2, carrierId_, 0, 0.10, 0.20);
    workstations_ = std::make_unique<TGestorePostazioni>(Db());
    manager_ = std::make_unique<TConnectionManager>(nullptr);
    TDbRecord user;
    user.Set("Login", "caller");
    user.Set("Balance", M(10.00));
    user.Set("NavigationMode", 1);
    auto session = std::make_unique<TConnectedUser>();
    session->IDUser = static_cast<int32_t>(Db().InsertRecord("Users", user));
    session->IDSession = 7;
    session->Balance = M(10.00);
    session->NavigationMode = 1;
    session->IP = kPhone;
    session->ComputerName = kPhone;
    session->PublicHostName = kPublic;
    session->IDWorkstationType = 2;
    {
      ServerLockGuard lock(ServerLock());
      manager_->Add(std::move(session));
    }
    TSipEngine::TOptions o;
    o.HostName = kServer;
    o.Transport = &wire_;
    o.Workstations = workstations_.get();
    engine_ = std::make_unique<TSipEngine>(*manager_, o);
  }
  void TearDown() override {
    engine_.reset();
    manager_.reset();
    workstations_.reset();
    ServerConfig.Reset();
    DatabaseTest::TearDown();
  }

  TServerConfig& Config() { return *ServerConfig; }
  TConnectedUser& Phone() { return manager_->Session(0); }
  int32_t AddCarrier(const char* name, const char* address, int port, bool isDefault) {
    TDbRecord r;
    r.Set("Name", name);
    r.Set("Address", address);
    r.Set("Port", port);
    r.Set("UserName", std::string(name) + "-account");
    r.Set("Password", std::string(name) + "-password");
    r.Set("Default", isDefault);
    return static_cast<int32_t>(Db().InsertRecord("VoIPCarrier", r));
  }
  void AddZone(const char* code, const char* name, int mode, int32_t carrier, int rateType,
               double minute, double answer, int32_t rate = 1) {
    TDbRecord r;
    r.Set("IDVoIPRate", rate);
    r.Set("ZoneCode", code);
    r.Set("ZoneName", name);
    r.Set("RoutingMode", mode);
    r.Set("IDVoIPCarrier", carrier);
    r.Set("RateType", rateType);
    r.Set("MinutCost", M(minute));
    r.Set("ResponseCharge", M(answer));
    r.Set("StepCost", M(0.30));
    r.Set("StepDuration", 30);
    Db().InsertRecord("VoIPZoneRates", r);
  }
  void AddCarrierRate(int32_t carrier, const char* code, double minute, double answer,
                      std::optional<double> profit = std::nullopt) {
    TDbRecord r;
    r.Set("IDVoIPCarrier", carrier);
    r.Set("ZoneCode", code);
    r.Set("MinutCost", M(minute));
    r.Set("ResponseCharge", M(answer));
    if (profit) r.Set("Profit", *profit);
    Db().InsertRecord("VoIPCarrierRates", r);
  }

  void FromPhone(const std::string& text) { engine_->ReadHandler(text, At(kPhone, kPhonePort)); }
  void FromCarrier(const std::string& text) {
    engine_->ReadHandler(text, At(kCarrier, kCarrierPort));
  }
  // An INVITE placed and forwarded; the INVITE as the carrier got it.
  TSipMessage PlaceCall(const std::string& callId) {
    FromPhone(Invite(callId));
    std::vector<TSent> sent = wire_.Take();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) return TSipMessage();
    EXPECT_EQ(sent[0].Message.StatusCode(), 100);
    EXPECT_EQ(sent[1].To, At(kCarrier, kCarrierPort));
    return sent[1].Message;
  }
  // A call the carrier challenged, placed again with the phone's own credentials; what
  // went out then.
  std::vector<TSent> ChallengedCall(const std::string& callId, const std::string& nonce) {
    Challenge(PlaceCall(callId), "carrier.example", nonce);
    FromPhone(Request("INVITE", "sip:0039061234567@10.0.0.1", callId, 2,
                      "Max-Forwards: 70\r\n" + PhoneCredentials("carrier.example", nonce)));
    return wire_.Take();
  }
  int64_t CallRows() { return Scalar("Select Count(*) From Calls").AsInteger(); }
  // The carrier's 407 to the INVITE it got, relayed to the phone, and the phone's ACK.
  void Challenge(const TSipMessage& invite, const std::string& realm, const std::string& nonce,
                 const char* from = kCarrier) {
    TSipMessage answer = MakeSipResponse(invite, 407, "Proxy Authentication Required", "c407");
    answer.AddHeader("Proxy-Authenticate",
                     MakeSipDigestChallenge(realm, nonce, "opq", false, false).ToText());
    engine_->ReadHandler(answer.ToText(), At(from, kCarrierPort));
    std::vector<TSent> sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Message.StatusCode(), 407);
    FromPhone(
        WithTags(Request("ACK", "sip:0039061234567@10.0.0.1", invite.CallId(), 1), "ph1", "c407"));
    wire_.Take();
  }
  // Proxy-Authorization as the phone computes it, with its own password.
  static std::string PhoneCredentials(const std::string& realm, const std::string& nonce) {
    TSipDigestParams p;
    p.Set("username", "201", true);
    p.Set("realm", realm, true);
    p.Set("nonce", nonce, true);
    p.Set("uri", "sip:0039061234567@10.0.0.1", true);
    p.Set("response", ComputeSipDigestResponse(p, "INVITE", "any").Response, true);
    return "Proxy-Authorization: " + p.ToText() + "\r\n";
  }
  // A call placed and answered by the carrier (its tag "carrier1"), and the phone's ACK.
  TSipMessage AnsweredCall(const std::string& callId) {
    const TSipMessage out = PlaceCall(callId);
    FromCarrier(AnswerTo(out, 200, "OK"));
    wire_.Take();
    FromPhone(WithTags(Request("ACK", "sip:0039061234567@198.51.100.7:5070", callId, 1,
                               "Route: <sip:10.0.0.1:5060;lr=on>\r\n"),
                       "ph1", "carrier1"));
    EXPECT_EQ(wire_.Take().size(), 1u);
    return out;
  }
  // A REGISTER from address with the credentials that password gives for the server's
  // challenge to that address; the answer's status.
  int Register(const char* address, const std::string& password, const std::string& callId) {
    const std::string uri = "sip:10.0.0.1";
    const std::string via = fmt::format("SIP/2.0/UDP {}:5060;branch=z9hG4bK{}", address, callId);
    engine_->ReadHandler(Request("REGISTER", uri, callId, 1, "Expires: 600\r\n", via),
                         At(address, 5060));
    std::vector<TSent> sent = wire_.Take();
    if (sent.size() != 1 || sent[0].Message.StatusCode() != 401) return 0;
    TSipDigestParse challenge =
        ParseSipDigest(sent[0].Message.HeaderValue("WWW-Authenticate").value_or(""));
    TSipDigestParams p;
    p.Set("username", "phones", true);
    p.Set("realm", TSipEngine::kRealm, true);
    p.Set("nonce", challenge.Params.Get("nonce"), true);
    p.Set("uri", uri, true);
    p.Set("response", ComputeSipDigestResponse(p, "REGISTER", password).Response, true);
    engine_->ReadHandler(Request("REGISTER", uri, callId, 2,
                                 "Expires: 600\r\nAuthorization: " + p.ToText() + "\r\n", via),
                         At(address, 5060));
    sent = wire_.Take();
    return sent.size() == 1 ? sent[0].Message.StatusCode() : 0;
  }

  test::VirtualClock clock_{kStart};
  RecordingTransport wire_;
  std::unique_ptr<TGestorePostazioni> workstations_;
  std::unique_ptr<TConnectionManager> manager_;
  std::unique_ptr<TSipEngine> engine_;
  int32_t carrierId_ = 0;
};

TEST_P(SipEngineTest, WhatGetsNoAnswer) {
  struct Row {
    const char* what;
    std::string text;
    const char* from;
  } rows[] = {
      {"a keep-alive of 9 characters", "\r\n\r\n\r\n\r\n\r", kPhone},
      {"a SUBSCRIBE", Request("SUBSCRIBE", "sip:201@10.0.0.1", "s1", 1), kPhone},
      {"an ACK from an unknown sender", Request("ACK", "sip:201@10.0.0.1", "s2", 1), "10.0.0.99"},
      {"REGISTER from outside", Request("REGISTER", "sip:10.0.0.1", "s3", 1), kCarrier},
      {"garbage", "HELLO THERE, THIS IS NOT SIP\r\n\r\n", kPhone},
      {"a response to nobody",
       "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKx\r\n"
       "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: s4\r\n"
       "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
       kCarrier},
  };
  for (const Row& row : rows) {
    engine_->ReadHandler(row.text, At(row.from, 5060));
    EXPECT_TRUE(wire_.Take().empty()) << row.what;
  }
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 0);
  EXPECT_GE(engine_->Counters().Malformed, 1u);
  EXPECT_GE(engine_->Counters().Refused, 2u);
}

TEST_P(SipEngineTest, AnInviteFromALanAddressWithoutSessionGets401AndNo100) {
  engine_->ReadHandler(Invite("c0"), At("10.0.0.99", 5060));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 401);
  EXPECT_EQ(sent[0].To, At("10.0.0.99", 5060));
}

TEST_P(SipEngineTest, RegisterWithoutAuthenticationRecordsTheExpiry) {
  FromPhone(Request("REGISTER", "sip:10.0.0.1", "r1", 1, "Expires: 3600\r\n"));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 200);
  EXPECT_EQ(sent[0].To, At(kPhone, kPhonePort));
  TDateTime expiry =
      Scalar("Select SIPRegistrationExpiration From Workstations Where IP='10.0.0.20'")
          .AsDateTime();
  EXPECT_NEAR(expiry, kStart + 3600.0 / kSecondsPerDay, 2.0 / kSecondsPerDay);
}

TEST_P(SipEngineTest, RegisterWithDigestTakesOnlyTheServersFreshNonces) {
  Config().UsaAutenticazione = true;
  const std::string uri = "sip:10.0.0.1";
  FromPhone(Request("REGISTER", uri, "r2", 1, "Expires: 600\r\n"));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Message.StatusCode(), 401);
  TSipDigestParse challenge =
      ParseSipDigest(sent[0].Message.HeaderValue("WWW-Authenticate").value_or(""));
  ASSERT_EQ(challenge.Refusal, TSipDigestRefusal::kNone);
  const std::string nonce = challenge.Params.Get("nonce");
  EXPECT_EQ(challenge.Params.Get("realm"), TSipEngine::kRealm);

  // Credentials as a phone computes them, with one thing changed per row.
  auto credentials = [&](std::string user, std::string realm, std::string n, std::string u,
                         std::string password) {
    TSipDigestParams p;
    p.Set("username", user, true);
    p.Set("realm", realm, true);
    p.Set("nonce", n, true);
    p.Set("uri", u, true);
    p.Set("response", ComputeSipDigestResponse(p, "REGISTER", password).Response, true);
    return "Authorization: " + p.ToText() + "\r\n";
  };
  const std::string realm = TSipEngine::kRealm;
  const std::string other =
      engine_->MintNonce(static_cast<int64_t>(std::floor(kStart * kSecondsPerDay)), "10.0.0.21");
  std::string forged = nonce;
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Row {
    const char* what;
    std::string auth;
    int code;
  } rows[] = {
      {"wrong password", credentials("phones", realm, nonce, uri, "guess"), 401},
      {"wrong user", credentials("other", realm, nonce, uri, "phone-secret"), 401},
      {"wrong realm", credentials("phones", "x.org", nonce, uri, "phone-secret"), 401},
      {"wrong URI", credentials("phones", realm, nonce, "sip:x", "phone-secret"), 401},
      {"forged nonce", credentials("phones", realm, forged, uri, "phone-secret"), 401},
      {"client's nonce", credentials("phones", realm, "abc", uri, "phone-secret"), 401},
      {"nonce of another phone", credentials("phones", realm, other, uri, "phone-secret"), 401},
      {"fresh", credentials("phones", realm, nonce, uri, "phone-secret"), 200},
  };
  for (const Row& row : rows) {
    FromPhone(Request("REGISTER", uri, "r2", 2, "Expires: 600\r\n" + row.auth));
    sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u) << row.what;
    EXPECT_EQ(sent[0].Message.StatusCode(), row.code) << row.what;
  }
  TDateTime expiry =
      Scalar("Select SIPRegistrationExpiration From Workstations Where IP='10.0.0.20'")
          .AsDateTime();
  EXPECT_NEAR(expiry, kStart + 600.0 / kSecondsPerDay, 2.0 / kSecondsPerDay);

  // Six minutes on, the same nonce is late: 401 with stale=true.
  clock_.AddSeconds(360);
  FromPhone(Request("REGISTER", uri, "r2", 3,
                    "Expires: 600\r\n" + credentials("phones", realm, nonce, uri, "phone-secret")));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 401);
  TSipDigestParse late =
      ParseSipDigest(sent[0].Message.HeaderValue("WWW-Authenticate").value_or(""));
  EXPECT_EQ(late.Params.Get("stale"), "true");
  EXPECT_NE(late.Params.Get("nonce"), nonce);
}

TEST_P(SipEngineTest, ACallIsSignedForTheCarrierAndBilledOnce) {
  // The carrier challenges the call; the phone answers with a password of its own.
  std::vector<TSent> sent = ChallengedCall("c1", "n0nce");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 100);
  const TSipMessage out = sent[1].Message;
  EXPECT_EQ(sent[1].To, At(kCarrier, kCarrierPort));
  EXPECT_EQ(out.RequestUri()->Host, kCarrier);
  EXPECT_EQ(out.From()->Uri.User, "Cheap-account");
  EXPECT_EQ(out.From()->Uri.Host, kCarrier);
  EXPECT_EQ(out.To()->Uri.Host, kCarrier);
  EXPECT_EQ(out.MaxForwards(), 69u);
  auto vias = out.Vias();
  ASSERT_TRUE(vias && vias->size() == 2);
  EXPECT_EQ((*vias)[0].Host, kPublic);
  EXPECT_EQ((*vias)[1].Host, kPhone);
  EXPECT_EQ(out.HeaderValue("Record-Route"), fmt::format("<sip:{}:5060;lr=on>", kPublic));
  TSipDigestParse signedAuth = ParseSipDigest(out.HeaderValue("Proxy-Authorization").value());
  EXPECT_EQ(signedAuth.Params.Get("username"), "Cheap-account");
  EXPECT_EQ(CheckSipDigestResponse(signedAuth.Params, "INVITE", "Cheap-password"),
            TSipDigestRefusal::kNone);
  EXPECT_EQ(Phone().VoIP.TelephoneNumber, "0039061234567");
  EXPECT_EQ(Phone().VoIP.Tariffa.ZoneName, "Italy");
  EXPECT_EQ(Phone().VoIP.ContactPort, kPhonePort);

  // The 200 starts the billing once; a retransmission does not start it again.
  for (int i = 0; i < 2; ++i) {
    FromCarrier(AnswerTo(out, 200, "OK"));
    sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].To, At(kPhone, kPhonePort));
    EXPECT_EQ(sent[0].Message.Vias()->size(), 1u);
    EXPECT_EQ(sent[0].Message.RecordRoutes()->front().Uri.Host, kServer);
    EXPECT_EQ(sent[0].Message.From()->Uri.User, "201");
  }
  EXPECT_TRUE(Phone().VoIP.TelefonataInCorso);
  EXPECT_EQ(CallRows(), 1);
  EXPECT_EQ(Phone().Cost, M(0.20));

  // A BYE from the phone ends the billing and goes on to the carrier.
  clock_.AddSeconds(90);
  FromPhone(WithTags(Request("BYE", "sip:0039061234567@198.51.100.7:5070", "c1", 3,
                             "Route: <sip:10.0.0.1:5060;lr=on>\r\n"),
                     "ph1", "carrier1"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].To, At(kCarrier, kCarrierPort));
  EXPECT_FALSE(Phone().VoIP.TelefonataInCorso);
  EXPECT_EQ(Phone().Cost, M(0.20 + 0.10 * 90 / 60));
}

TEST_P(SipEngineTest, HostileDatagramsChangeNothing) {
  const TSipMessage out = PlaceCall("c2");
  // A response whose top Via is a stranger's, or ours with a forged branch: not relayed.
  TSipMessage foreign = out;
  foreign.RemoveFirstValue("Via");
  foreign.InsertHeader("Via", "SIP/2.0/UDP 192.0.2.66:5060;branch=z9hG4bKevil");
  TSipMessage forged = out;
  auto top = forged.TopVia();
  top->Params.Set("branch", "z9hG4bKqw0000000000000000000000000000000");
  forged.ReplaceValue("Via", 0, top->ToText());
  for (const TSipMessage* m : {&foreign, &forged}) {
    FromCarrier(AnswerTo(*m, 200, "OK"));
    EXPECT_TRUE(wire_.Take().empty());
  }
  EXPECT_FALSE(Phone().VoIP.TelefonataInCorso);
  EXPECT_EQ(CallRows(), 0);

  FromCarrier(AnswerTo(out, 200, "OK"));
  ASSERT_EQ(wire_.Take().size(), 1u);
  ASSERT_TRUE(Phone().VoIP.TelefonataInCorso);
  // A stranger with the live Call-ID cannot stop the billing.
  engine_->ReadHandler(Request("BYE", "sip:201@10.0.0.1", "c2", 5, "",
                               "SIP/2.0/UDP 192.0.2.66:5060;branch=z9hG4bKs"),
                       At("192.0.2.66", 5060));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 401);
  EXPECT_TRUE(Phone().VoIP.TelefonataInCorso);

  // Max-Forwards 0: 483 and nothing forwarded.
  FromPhone(Request("BYE", "sip:0039061234567@198.51.100.7", "c2", 3, "Max-Forwards: 0\r\n"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 483);
  EXPECT_TRUE(Phone().VoIP.TelefonataInCorso);

  // The carrier's own BYE ends the call and reaches the phone.
  const std::string carrierBye = Request("BYE", "sip:201@203.0.113.5", "c2", 9, "",
                                         "SIP/2.0/UDP 198.51.100.7:5070;branch=z9hG4bKcarrierbye");
  // Its tags the other way round: the carrier's in From, the phone's in To.
  FromCarrier(WithTags(carrierBye, "ph1", "carrier1"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 481);
  EXPECT_TRUE(Phone().VoIP.TelefonataInCorso);
  FromCarrier(WithTags(carrierBye, "carrier1", "ph1"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].To, At(kPhone, kPhonePort));
  EXPECT_EQ(sent[0].Message.MaxForwards(), 70u);  // missing: 70
  EXPECT_FALSE(Phone().VoIP.TelefonataInCorso);
}

TEST_P(SipEngineTest, CancelKeepsItsInvitesBranchAndIsAnsweredHere) {
  const TSipMessage out = PlaceCall("c3");
  FromPhone(Request(
      "CANCEL", fmt::format("sip:0039061234567@{}", kServer), "c3", 1, "Max-Forwards: 70\r\n",
      fmt::format("SIP/2.0/UDP {}:{};branch=z9hG4bKphoneINVITE1", kPhone, kPhonePort)));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Message.StatusCode(), 200);
  EXPECT_EQ(sent[0].To, At(kPhone, kPhonePort));
  EXPECT_EQ(sent[1].Message.Method(), "CANCEL");
  EXPECT_EQ(sent[1].Message.TopVia()->Branch(), out.TopVia()->Branch());
  EXPECT_EQ(Phone().VoIP.ViaBranch, out.TopVia()->Branch());
  // The carrier's answer to the CANCEL is not forwarded.
  FromCarrier(AnswerTo(sent[1].Message, 200, "OK"));
  EXPECT_TRUE(wire_.Take().empty());
}

TEST_P(SipEngineTest, AReInviteNeitherReroutesNorMovesThePhonesPort) {
  const TSipMessage out = PlaceCall("c4");
  FromCarrier(AnswerTo(out, 200, "OK"));
  wire_.Take();
  // Were the refresh routed again, the emptied tables would refuse it.
  Db().ExecSQL("Delete From VoIPZoneRates");
  std::string refresh =
      Request("INVITE", "sip:0039061234567@198.51.100.7:5070", "c4", 3, "Max-Forwards: 70\r\n");
  refresh.replace(refresh.find("To: <sip:0039061234567@198.51.100.7:5070>"),
                  std::string("To: <sip:0039061234567@198.51.100.7:5070>").size(),
                  "To: <sip:0039061234567@198.51.100.7:5070>;tag=carrier1");
  refresh.replace(refresh.find(":5062>"), 6, ":6000>");
  FromPhone(refresh);
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].To, At(kCarrier, kCarrierPort));
  EXPECT_TRUE(Phone().VoIP.CallAuthorized);
  EXPECT_EQ(Phone().VoIP.ContactPort, kPhonePort);
}

TEST_P(SipEngineTest, HangUpMakesTheAckABye) {
  const TSipMessage out = PlaceCall("c5");
  FromCarrier(AnswerTo(out, 200, "OK"));
  wire_.Take();
  std::string ack =
      WithTags(Request("ACK", "sip:0039061234567@198.51.100.7:5070", "c5", 1,
                       "Route: <sip:10.0.0.1:5060;lr=on>, <sip:198.51.100.7:5070;lr>\r\n"),
               "ph1", "carrier1");
  ack.replace(ack.find("\"Ann\""), 5, "\"Ack\"");
  FromPhone(ack);
  ASSERT_EQ(wire_.Take().size(), 1u);
  engine_->HangUp(Phone());
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  const TSipMessage& bye = sent[0].Message;
  EXPECT_EQ(sent[0].To, At(kCarrier, kCarrierPort));
  EXPECT_EQ(bye.Method(), "BYE");
  EXPECT_EQ(bye.CSeq()->Number, 2u);
  EXPECT_EQ(bye.CSeq()->Method, "BYE");
  EXPECT_EQ(bye.From()->DisplayName, "\"Ack\"");
  ASSERT_EQ(bye.Routes()->size(), 1u);
  EXPECT_EQ(bye.Routes()->front().Uri.Host, kCarrier);
}

TEST_P(SipEngineTest, AHangUpBeforeThePhonesAckEndsTheAnsweredDialog) {
  // The carrier challenged first: the ACK of that failure is not the call's.
  std::vector<TSent> sent = ChallengedCall("c15", "n1");
  ASSERT_EQ(sent.size(), 2u);
  FromCarrier(AnswerTo(sent[1].Message, 200, "OK"));
  ASSERT_EQ(wire_.Take().size(), 1u);
  // A logout before the phone acknowledged the answer.
  engine_->HangUp(Phone());
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  const TSipMessage& bye = sent[0].Message;
  EXPECT_EQ(sent[0].To, At(kCarrier, kCarrierPort));
  EXPECT_EQ(bye.Method(), "BYE");
  EXPECT_EQ(bye.RequestUriText(), fmt::format("sip:0039061234567@{}:{}", kCarrier, kCarrierPort));
  EXPECT_EQ(bye.CallId(), "c15");
  EXPECT_EQ(bye.From()->Tag(), "ph1");
  EXPECT_EQ(bye.To()->Tag(), "carrier1");
  EXPECT_EQ(bye.CSeq()->Number, 3u);
  EXPECT_EQ(bye.CSeq()->Method, "BYE");
  EXPECT_TRUE(bye.Routes()->empty());  // our own entry was the only one
}

TEST_P(SipEngineTest, RefusedCallsGet401) {
  // A prepaid customer short of the answer charge.
  Phone().Balance = M(0.05);
  FromPhone(Invite("c6"));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Message.StatusCode(), 401);
  // A zone that may not be called.
  Phone().Balance = M(10.00);
  AddZone("00393", "Mobile", 0, 0, 0, 0.10, 0.20);
  FromPhone(Request("INVITE", "sip:3331234567@10.0.0.1", "c7", 1));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Message.StatusCode(), 401);
  // An unregistered phone when registration is required.
  Config().RichiediRegistrazionePerTelefonare = true;
  FromPhone(Invite("c8"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Message.StatusCode(), 401);
}

TEST_P(SipEngineTest, OnlyTheCallsOwnDialogEndsOrSteersIt) {
  AnsweredCall("c10");
  ASSERT_TRUE(Phone().VoIP.TelefonataInCorso);
  const std::string keptAck = Phone().VoIP.AckText;
  const std::string toCarrier = "sip:0039061234567@198.51.100.7:5070";
  struct Row {
    const char* what;
    std::string text;
    int answer;  // 0: none
  } rows[] = {
      {"a BYE of another Call-ID",
       WithTags(Request("BYE", toCarrier, "other", 2), "ph1", "carrier1"), 481},
      {"a BYE with another From tag",
       WithTags(Request("BYE", toCarrier, "c10", 2), "x", "carrier1"), 481},
      {"a BYE with another To tag", WithTags(Request("BYE", toCarrier, "c10", 2), "ph1", "x"), 481},
      {"a BYE without To tag", Request("BYE", toCarrier, "c10", 2), 481},
      {"an ACK of another Call-ID",
       WithTags(Request("ACK", toCarrier, "other", 1), "ph1", "carrier1"), 0},
      {"an ACK with another To tag", WithTags(Request("ACK", toCarrier, "c10", 1), "ph1", "x"), 0},
      {"a re-INVITE of another call",
       WithTags(Request("INVITE", toCarrier, "other", 3, "Max-Forwards: 70\r\n"), "ph1",
                "carrier1"),
       481},
      {"a new call while this one runs", Invite("c11"), 486},
  };
  for (const Row& row : rows) {
    FromPhone(row.text);
    std::vector<TSent> sent = wire_.Take();
    if (row.answer == 0) {
      EXPECT_TRUE(sent.empty()) << row.what;
    } else {
      ASSERT_EQ(sent.size(), 1u) << row.what;
      EXPECT_EQ(sent[0].Message.StatusCode(), row.answer) << row.what;
      EXPECT_EQ(sent[0].To, At(kPhone, kPhonePort)) << row.what;
    }
    EXPECT_TRUE(Phone().VoIP.TelefonataInCorso) << row.what;
    EXPECT_EQ(Phone().VoIP.CallID, "c10") << row.what;
    EXPECT_EQ(Phone().VoIP.AckText, keptAck) << row.what;
  }
  EXPECT_EQ(Scalar("Select Count(*) From Calls Where EndDate Is Null").AsInteger(), 1);

  // The hang-up is the call's own.
  engine_->HangUp(Phone());
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].To, At(kCarrier, kCarrierPort));
  EXPECT_EQ(sent[0].Message.CallId(), "c10");
  EXPECT_EQ(sent[0].Message.To()->Tag(), "carrier1");

  // The call's BYE ends it and goes to the carrier, whatever host a Route names.
  clock_.AddSeconds(30);
  FromPhone(WithTags(Request("BYE", toCarrier, "c10", 2,
                             "Route: <sip:10.0.0.1:5060;lr=on>, <sip:10.77.0.2:5999;lr>\r\n"),
                     "ph1", "carrier1"));
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].To, At(kCarrier, kCarrierPort));
  EXPECT_EQ(sent[0].Message.Method(), "BYE");
  EXPECT_FALSE(Phone().VoIP.TelefonataInCorso);
  EXPECT_EQ(Scalar("Select Count(*) From Calls Where EndDate Is Null").AsInteger(), 0);
}

TEST_P(SipEngineTest, AnAnswerToACallNoSessionHoldsIsNotRelayed) {
  const TSipMessage first = PlaceCall("c12");
  // The phone places another call before the first is answered: the first is no longer
  // the session's, and its answer could not be billed.
  PlaceCall("c13");
  FromCarrier(AnswerTo(first, 200, "OK"));
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_FALSE(Phone().VoIP.TelefonataInCorso);
  EXPECT_EQ(CallRows(), 0);
}

TEST_P(SipEngineTest, CredentialsAreSignedOnlyForTheCarriersOwnChallenge) {
  const std::string uri = "sip:0039061234567@10.0.0.1";
  // Before any challenge: the phone's own nonce is not signed, and its credentials do not
  // reach the carrier.
  FromPhone(Invite("c14", "Max-Forwards: 70\r\n" + PhoneCredentials("carrier.example", "mine")));
  std::vector<TSent> sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].To, At(kCarrier, kCarrierPort));
  EXPECT_FALSE(sent[1].Message.HasHeader("Proxy-Authorization"));
  // A challenge from another address than the carrier's is not the carrier's.
  Challenge(sent[1].Message, "carrier.example", "strangers", "192.0.2.66");
  Challenge(sent[1].Message, "carrier.example", "carriers");

  struct Row {
    const char* what;
    std::string extra;
    bool signedForCarrier;
  } rows[] = {
      {"the carrier's nonce", PhoneCredentials("carrier.example", "carriers"), true},
      {"a Route to the carrier",
       "Route: <sip:198.51.100.7:5070;lr>\r\n" + PhoneCredentials("carrier.example", "carriers"),
       true},
      {"the phone's own nonce", PhoneCredentials("carrier.example", "mine"), false},
      {"the stranger's nonce", PhoneCredentials("carrier.example", "strangers"), false},
      {"another realm", PhoneCredentials("other.example", "carriers"), false},
      {"a Route to another host",
       "Route: <sip:10.77.0.2:5999;lr>\r\n" + PhoneCredentials("carrier.example", "carriers"),
       false},
      {"our Route, then another host",
       "Route: <sip:10.0.0.1:5060;lr>, <sip:10.77.0.2:5999;lr>\r\n" +
           PhoneCredentials("carrier.example", "carriers"),
       false},
  };
  int cseq = 2;
  for (const Row& row : rows) {
    FromPhone(Request("INVITE", uri, "c14", cseq++, "Max-Forwards: 70\r\n" + row.extra));
    sent = wire_.Take();
    ASSERT_EQ(sent.size(), 2u) << row.what;
    // Never where the phone says: to the carrier.
    EXPECT_EQ(sent[1].To, At(kCarrier, kCarrierPort)) << row.what;
    const std::optional<std::string> auth = sent[1].Message.HeaderValue("Proxy-Authorization");
    ASSERT_EQ(auth.has_value(), row.signedForCarrier) << row.what;
    if (!auth) continue;
    TSipDigestParse signedAuth = ParseSipDigest(*auth);
    EXPECT_EQ(signedAuth.Params.Get("nonce"), "carriers") << row.what;
    EXPECT_EQ(signedAuth.Params.Get("opaque"), "opq") << row.what;
    EXPECT_EQ(signedAuth.Params.Get("username"), "Cheap-account") << row.what;
    EXPECT_EQ(CheckSipDigestResponse(signedAuth.Params, "INVITE", "Cheap-password"),
              TSipDigestRefusal::kNone)
        << row.what;
  }
}

TEST_P(SipEngineTest, ARefusedRegisterChangesNoWorkstation) {
  Config().UsaAutenticazione = true;
  // An offline PC at the phone's address, set up by the shop.
  TDbRecord pc;
  pc.Set("ComputerName", "PC-7");
  pc.Set("IP", kPhone);
  pc.Set("Alias", "Desk 7");
  pc.Set("IDWorkstationType", 1);
  pc.Set("IDWeeklyRatePlan", 3);
  pc.Set("InfoFlags", 0);
  Db().InsertRecord("Workstations", pc);
  auto rows = [&] {
    return Scalar("Select Count(*) From Workstations Where IDWorkstationType=2").AsInteger() * 10 +
           Scalar(
               "Select Count(*) From Workstations Where ComputerName='PC-7' And "
               "Alias='Desk 7' And IDWeeklyRatePlan=3")
               .AsInteger();
  };
  for (int i = 0; i < 2; ++i) {
    FromPhone(Request("REGISTER", "sip:10.0.0.1", "r5", i + 1, "Expires: 600\r\n"));
    std::vector<TSent> sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Message.StatusCode(), 401);
  }
  EXPECT_EQ(Register(kPhone, "guess", "r6"), 401);
  EXPECT_EQ(rows(), 1) << "the PC row alone, untouched";
  // Accepted, the phone gets its row.
  EXPECT_EQ(Register(kPhone, "phone-secret", "r7"), 200);
  EXPECT_EQ(rows(), 11);
  const std::string expiry =
      "Select SIPRegistrationExpiration From Workstations Where IDWorkstationType=2";
  const TDateTime registered = Scalar(expiry).AsDateTime();
  EXPECT_NEAR(registered, kStart + 600.0 / kSecondsPerDay, 2.0 / kSecondsPerDay);
  // A refused one does not unregister it, nor does the offline PC give way to it.
  EXPECT_EQ(Register(kPhone, "guess", "r8"), 401);
  EXPECT_EQ(Scalar(expiry).AsDateTime(), registered);
  EXPECT_EQ(rows(), 11);
}

TEST_P(SipEngineTest, DigestGuessesAreThrottledPerAddressAndAccount) {
  Config().UsaAutenticazione = true;
  constexpr const char* kGuesser = "10.0.0.66";
  int refused = 0;
  for (int i = 0; i < 50; ++i)
    refused += Register(kGuesser, "guess" + std::to_string(i), "g" + std::to_string(i)) == 401;
  EXPECT_EQ(refused, 50);
  // Held back: the right password is refused as a wrong one would be.
  EXPECT_EQ(Register(kGuesser, "phone-secret", "g-right"), 401);
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 0);
  // The account is not locked for the phones that did not guess.
  EXPECT_EQ(Register(kPhone, "phone-secret", "p-right"), 200);
  // Once the blocks are over, the guesser's address is judged again.
  clock_.AddSeconds(3600);
  EXPECT_EQ(Register(kGuesser, "phone-secret", "g-later"), 200);
}

TEST_P(SipEngineTest, NewPhoneRowsAreBoundedInTime) {
  const int bound = TSipEngine::kNewPhoneRowsPerMinute;
  auto registerFrom = [&](const std::string& address) {
    engine_->ReadHandler(Request("REGISTER", "sip:10.0.0.1", "n" + address, 1, "Expires: 600\r\n",
                                 fmt::format("SIP/2.0/UDP {}:5060;branch=z9hG4bKn", address)),
                         At(address.c_str(), 5060));
    std::vector<TSent> sent = wire_.Take();
    return sent.size() == 1 ? sent[0].Message : TSipMessage();
  };
  int accepted = 0;
  for (int i = 0; i < bound + 10; ++i) {
    const TSipMessage answer = registerFrom("10.9.0." + std::to_string(i + 1));
    if (answer.StatusCode() == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(answer.StatusCode(), 503) << i;
      EXPECT_EQ(answer.HeaderValue("Retry-After"), "60") << i;
    }
  }
  EXPECT_EQ(accepted, bound);
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), bound);
  // A phone that has its row renews it all the same.
  EXPECT_EQ(registerFrom("10.9.0.1").StatusCode(), 200);
  // A minute on, new phones are taken again.
  clock_.AddSeconds(61);
  EXPECT_EQ(registerFrom("10.9.1.1").StatusCode(), 200);
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), bound + 1);
}

// --- routing and rating -----------------------------------------------------------------

TEST_P(SipEngineTest, TheLongestZoneDecides) {
  const int32_t other = AddCarrier("Other", "192.0.2.9", 5060, false);
  AddZone("00393", "Mobile", 1, 0, 1, 0.15, 0.05);
  AddZone("39", "Never", 1, 0, 0, 9.0, 9.0);
  AddZone("0044", "UK", 0, 0, 0, 0.1, 0.1);
  AddZone("004", "Europe", 1, 0, 0, 0.1, 0.1);
  AddZone("0033", "France", 2, other, 0, 0.1, 0.1);
  AddZone("0034", "Spain", 2, 9999, 0, 0.1, 0.1);
  struct Row {
    const char* number;
    bool allowed;
    const char* zone;
    int32_t carrier;
  } rows[] = {
      {"0039312345", true, "Mobile", carrierId_},  // default carrier, by steps
      {"0039061234", true, "Italy", carrierId_},
      {"0044123", false, "", 0},  // the longest match alone decides
      {"0045123", true, "Europe", carrierId_},
      {"0033123", true, "France", other},
      {"0034123", false, "", 0},  // no such carrier
      {"0049", true, "Europe", carrierId_},
      {"391234", true, "Never", carrierId_},  // a plain prefix: normalised numbers begin 00
  };
  for (const Row& row : rows) {
    TVoipProvider carrier;
    TInfoTariffaVoIP rate;
    EXPECT_EQ(TSipEngine::RouteAndRate(row.number, 1, carrier, rate), row.allowed) << row.number;
    if (!row.allowed) continue;
    EXPECT_EQ(rate.ZoneName, row.zone) << row.number;
    EXPECT_EQ(carrier.IDVoIPCarrier, row.carrier) << row.number;
  }
  TVoipProvider carrier;
  TInfoTariffaVoIP rate;
  ASSERT_TRUE(TSipEngine::RouteAndRate("0039312345", 1, carrier, rate));
  EXPECT_TRUE(rate.RateType);
  EXPECT_EQ(rate.StepDuration, 30);
  EXPECT_EQ(rate.StepCost, M(0.30));
  EXPECT_EQ(carrier.Address, kCarrier);
  EXPECT_EQ(carrier.Password, "Cheap-password");
}

TEST_P(SipEngineTest, LeastCostCarrierAndPriceAtCostPlusProfit) {
  Db().ExecSQL("Delete From VoIPZoneRates");
  const int32_t dear = AddCarrier("Dear", "192.0.2.10", 5060, false);
  const int32_t twin = AddCarrier("Twin", "192.0.2.11", 5060, false);
  AddCarrierRate(carrierId_, "00", 0.01, 0.0);  // shorter code: loses to any longer one
  AddCarrierRate(dear, "0039", 0.09, 0.20, 20);
  AddCarrierRate(twin, "0039", 0.05, 0.10, 20);
  AddCarrierRate(carrierId_ + 100, "0039", 0.05, 0.10, 20);  // no carrier row: not joined
  const int32_t tie = AddCarrier("Tie", "192.0.2.12", 5060, false);
  AddCarrierRate(tie, "0039", 0.05, 0.10, 20);
  AddZone("", "Everywhere", 3, 0, 2, 0, 0);
  TVoipProvider carrier;
  TInfoTariffaVoIP rate;
  ASSERT_TRUE(TSipEngine::RouteAndRate("0039061234", 1, carrier, rate));
  EXPECT_EQ(carrier.IDVoIPCarrier, std::min(twin, tie));  // ties: the lowest id
  EXPECT_EQ(carrier.MinutCost, M(0.05));
  EXPECT_EQ(carrier.ResponseCharge, M(0.10));
  EXPECT_EQ(rate.ZoneName, "Everywhere");
  EXPECT_FALSE(rate.RateType);
  // The shipped zones have no profit of their own: the chosen carrier rate's 20 %.
  EXPECT_EQ(rate.MinutCost, M(0.06));
  EXPECT_EQ(rate.ResponseCharge, M(0.12));
  // The empty code matches a number no carrier rate covers; least cost finds none.
  EXPECT_FALSE(TSipEngine::RouteAndRate("12345", 1, carrier, rate));
}

// Where the profit of a zone priced at carrier cost comes from: the zone's own column when
// a shop's table has one and the row fills it, else the carrier rate's.
TEST_P(SipEngineTest, TheProfitOfACostPlusZone) {
  struct Row {
    const char* what;
    bool zoneColumn;
    std::optional<double> zoneProfit;
    std::optional<double> carrierProfit;
    double minute;
    double answer;
  } rows[] = {
      {"the shipped tables: the carrier rate's", false, std::nullopt, 20, 0.06, 0.12},
      {"no profit anywhere: at cost", false, std::nullopt, std::nullopt, 0.05, 0.10},
      {"a zone column left empty: the carrier rate's", true, std::nullopt, 20, 0.06, 0.12},
      {"the zone's own", true, 50, 20, 0.075, 0.15},
      {"the zone's own 0 is at cost", true, 0, 20, 0.05, 0.10},
  };
  bool altered = false;
  for (const Row& row : rows) {
    if (row.zoneColumn && !altered) {
      Db().ExecSQL("ALTER TABLE VoIPZoneRates ADD Profit DOUBLE");
      altered = true;
    }
    Db().ExecSQL("Delete From VoIPZoneRates");
    Db().ExecSQL("Delete From VoIPCarrierRates");
    AddCarrierRate(carrierId_, "0039", 0.05, 0.10, row.carrierProfit);
    AddZone("0039", "Italy", 2, carrierId_, 2, 0, 0);
    if (row.zoneProfit)
      Db().ExecSQL("Update VoIPZoneRates Set Profit=?", {TDbParam::Float(*row.zoneProfit)});
    TVoipProvider carrier;
    TInfoTariffaVoIP rate;
    ASSERT_TRUE(TSipEngine::RouteAndRate("0039061234", 1, carrier, rate)) << row.what;
    EXPECT_FALSE(rate.RateType) << row.what;
    EXPECT_EQ(rate.MinutCost, M(row.minute)) << row.what;
    EXPECT_EQ(rate.ResponseCharge, M(row.answer)) << row.what;
  }
}

TEST_P(SipEngineTest, CreditForACall) {
  TConnectedUser s;
  s.NavigationMode = 1;
  s.Balance = M(0.05);
  s.VoIP.Tariffa.ResponseCharge = M(0.10);
  EXPECT_FALSE(TSipEngine::HasCreditForCall(s));
  s.VoIP.Tariffa.ResponseCharge = M(0);
  EXPECT_TRUE(TSipEngine::HasCreditForCall(s));
  s.VoIP.Tariffa.RateType = true;
  s.VoIP.Tariffa.StepCost = M(0.06);
  EXPECT_FALSE(TSipEngine::HasCreditForCall(s));
  s.NavigationMode = 0;
  EXPECT_TRUE(TSipEngine::HasCreditForCall(s));
}

QW_DATABASE_TEST_P(SipEngineTest);

}  // namespace
}  // namespace qw
