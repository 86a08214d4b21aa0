// Phones and a carrier played by sipp against the real server, all in a network namespace of
// the test's own: the server and the phone on 10.0.0.0/24, the carrier outside the LAN, and a
// third party on the LAN that nobody should ever send to. The carrier challenges every call
// and checks that the server signed it with the carrier's account, while the phone signs
// with a password of its own. (The carrier challenges with 401: sipp verifies an
// Authorization header, not a Proxy-Authorization one.) Hosts that register from ever new
// LAN addresses send from a local route of the namespace's own (any address of it is ours).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "aaa/SipDigest.h"
#include "aaa/SipEngine.h"
#include "aaa/SipMessage.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "support/ServerFixture.h"
#include "support/SqliteRow.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

constexpr const char* kServer = "10.0.0.1";
constexpr const char* kPhone = "10.0.0.2";
constexpr const char* kCarrier = "198.51.100.10";
constexpr const char* kCarrierAccount = "cheap-account";
constexpr const char* kCarrierPassword = "cheap-secret";
constexpr const char* kDialled = "0039061234567";
constexpr const char* kThirdParty = "10.77.0.2";
constexpr uint16_t kThirdPartyPort = 5999;
// A local route: the test sends from any address of it.
constexpr const char* kNewAddresses = "10.1.0.0/16";

// What the phone dials.
const std::string kServiceUri = "sip:[service]@[remote_ip]:[remote_port]";

// The headers a sipp answer copies from the request it answers.
const std::string kEcho =
    "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n"
    "[last_CSeq:]\n";

std::string Sdp() {
  return "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\n"
         "o=user1 53655765 2353687637 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
         "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
}

std::string Send(const std::string& text, bool retransmit = false) {
  return std::string("<send") + (retransmit ? " retrans=\"500\"" : "") + "><![CDATA[\n" + text +
         "\n]]></send>\n";
}

std::string Scenario(const std::string& name, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" +
         body + "</scenario>\n";
}

// The carrier: challenges the INVITE, then takes it only when signed with its account; a
// BYE ends the call (from the phone through the server, or from the server alone).
std::string CarrierScenario() {
  return Scenario(
      "carrier",
      "<recv request=\"INVITE\" />\n" +
          Send("SIP/2.0 401 Unauthorized\n" + kEcho +
               "WWW-Authenticate: Digest realm=\"carrier.test\", nonce=\"n[call_number]x\", "
               "algorithm=MD5\nContent-Length: 0\n") +
          "<recv request=\"ACK\" />\n"
          "<recv request=\"INVITE\"><action><verifyauth assign_to=\"signed\" username=\"" +
          kCarrierAccount + "\" password=\"" + kCarrierPassword +
          "\" /></action></recv>\n"
          "<nop hide=\"true\" test=\"signed\" next=\"good\" />\n" +
          Send("SIP/2.0 403 Not signed for this carrier\n" + kEcho + "Content-Length: 0\n") +
          "<recv request=\"ACK\" next=\"end\" />\n"
          "<label id=\"good\" />\n" +
          Send("SIP/2.0 200 OK\n" + kEcho + "Contact: <sip:[local_ip]:[local_port]>\n" + Sdp()) +
          // A hang-up right after the answer may bring the BYE before the phone's ACK.
          "<recv request=\"ACK\" optional=\"true\" />\n"
          "<recv request=\"BYE\" />\n" +
          Send("SIP/2.0 200 OK\n" + kEcho + "Content-Length: 0\n") + "<label id=\"end\" />\n");
}

std::string PhoneHeaders(const std::string& method, int cseq, const std::string& branch,
                         const std::string& to) {
  return "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" + branch +
         "\nFrom: <sip:201@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n" + to +
         "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
         "\nContact: <sip:201@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
}

// The phone's first INVITE of a call to [service], and the 100 Trying that may come back.
std::string FirstInvite() {
  return Send("INVITE " + kServiceUri + " SIP/2.0\n" +
                  PhoneHeaders("INVITE", 1, "[branch]", "To: <" + kServiceUri + ">") + Sdp(),
              true) +
         "<recv response=\"100\" optional=\"true\" />\n";
}

// A call answered: the carrier's challenge is answered with the phone's own password, and
// the answer acknowledged.
std::string AnsweredCall() {
  return FirstInvite() + "<recv response=\"401\" auth=\"true\" />\n" +
         // The ACK of a failure is of the INVITE's transaction: the same branch.
         Send("ACK " + kServiceUri + " SIP/2.0\n" +
              PhoneHeaders("ACK", 1, "[branch-3]", "[last_To:]") + "Content-Length: 0\n") +
         Send("INVITE " + kServiceUri + " SIP/2.0\n" +
                  PhoneHeaders("INVITE", 2, "[branch]", "To: <" + kServiceUri + ">") +
                  "[authentication username=201 password=the-phones-own]\n" + Sdp(),
              true) +
         "<recv response=\"100\" optional=\"true\" />\n"
         "<recv response=\"200\" rrs=\"true\" />\n" +
         Send("ACK [next_url] SIP/2.0\n" + PhoneHeaders("ACK", 2, "[branch]", "[last_To:]") +
              "[routes]\nContent-Length: 0\n");
}

// The phone dials [service] (see AnsweredCall); after the answer it waits [pause] (sipp's -d)
// and hangs up unless told to stay.
std::string PhoneCallScenario(bool hangUp) {
  std::string body = AnsweredCall() + "<pause />\n";
  if (hangUp)
    body += Send("BYE [next_url] SIP/2.0\n" + PhoneHeaders("BYE", 3, "[branch]", "[last_To:]") +
                     "[routes]\nContent-Length: 0\n",
                 true) +
            "<recv response=\"200\" />\n";
  return Scenario("phone call", body);
}

// A call the phone answers with requests of other calls meanwhile: an ACK and a BYE of
// another Call-ID (no answer that sipp could map comes back) and a BYE of its own Call-ID
// with a carrier's tag that is not the dialog's, which is to be answered 481. Then it stays
// on the line, and leaves without hanging up.
std::string IntruderScenario() {
  const std::string foreign = "Call-ID: other-[call_id]";
  auto other = [&](const std::string& method, int cseq) {
    std::string headers = PhoneHeaders(method, cseq, "[branch]", "[last_To:]");
    headers.replace(headers.find("Call-ID: [call_id]"), 18, foreign);
    return Send(method + " [next_url] SIP/2.0\n" + headers + "[routes]\nContent-Length: 0\n");
  };
  std::string body = AnsweredCall() + other("ACK", 2) + other("BYE", 3) +
                     Send("BYE [next_url] SIP/2.0\n" +
                              PhoneHeaders("BYE", 3, "[branch]",
                                           "To: <" + kServiceUri + ">;tag=not-the-carriers") +
                              "[routes]\nContent-Length: 0\n",
                          true) +
                     "<recv response=\"481\" />\n<pause />\n";
  return Scenario("intruder", body);
}

// A call whose hang-up names a third party as the next hop.
std::string ByeRoutedElsewhereScenario() {
  std::string text = PhoneCallScenario(true);
  const std::string bye = "BYE [next_url] SIP/2.0\n";
  const size_t at = text.find("[routes]", text.find(bye));
  text.replace(
      at, 8,
      "Route: <sip:" + std::string(kThirdParty) + ":" + std::to_string(kThirdPartyPort) + ";lr>");
  return text;
}

// A call whose first INVITE names a third party as the next hop and carries credentials
// the phone made up over a nonce of its own choosing. The carrier's challenge follows, which
// the phone answers as usual.
std::string ChosenNonceScenario() {
  std::string text = PhoneCallScenario(true);
  const size_t first = text.find("Max-Forwards: 70\n");
  text.insert(first + 17, "Route: <sip:" + std::string(kThirdParty) + ":" +
                              std::to_string(kThirdPartyPort) +
                              ";lr>\nProxy-Authorization: Digest username=\"201\", "
                              "realm=\"carrier.test\", nonce=\"phone-chosen\", uri=\"" +
                              kServiceUri +
                              "\", response=\"0123456789abcdef0123456789abcdef\", "
                              "algorithm=MD5\n");
  return text;
}

// A REGISTER of the phones' account, with [extra] headers before the end.
std::string RegisterRequest(int cseq, const std::string& extra) {
  return Send("REGISTER sip:[remote_ip]:[remote_port] SIP/2.0\n" +
                  PhoneHeaders("REGISTER", cseq, "[branch]", "To: <sip:phones@[remote_ip]>") +
                  "Expires: 300\n" + extra + "Content-Length: 0\n",
              true);
}

// REGISTER twice without credentials, each answered 401, then with a wrong password.
std::string RefusedRegisterScenario() {
  return Scenario("refused register",
                  RegisterRequest(1, "") + "<recv response=\"401\" />\n" + RegisterRequest(2, "") +
                      "<recv response=\"401\" auth=\"true\" />\n" +
                      RegisterRequest(3, "[authentication username=phones password=guess]\n") +
                      "<recv response=\"401\" />\n");
}

// A call the server refuses: 100 Trying, then 401, which the phone acknowledges.
std::string RefusedCallScenario() {
  return Scenario("refused call", FirstInvite() + "<recv response=\"401\" />\n" +
                                      Send("ACK " + kServiceUri + " SIP/2.0\n" +
                                           PhoneHeaders("ACK", 1, "[branch-2]", "[last_To:]") +
                                           "Content-Length: 0\n"));
}

// REGISTER, answered with a challenge that the phone signs with the registration account.
std::string RegisterScenario(const std::string& password) {
  return Scenario(
      "register",
      RegisterRequest(1, "") + "<recv response=\"401\" auth=\"true\" />\n" +
          RegisterRequest(2, "[authentication username=phones password=" + password + "]\n") +
          "<recv response=\"200\" />\n");
}

class SipCallsTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("sipp")) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    net_ = std::make_unique<test::TestNetns>(test::TestNetns::kVethPair);
    if (!net_->Why().empty()) GTEST_SKIP() << net_->Why();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kServer) + "/24", "dev", "qwa"},
             {"ip", "addr", "add", std::string(kPhone) + "/24", "dev", "qwa"},
             {"ip", "addr", "add", std::string(kCarrier) + "/24", "dev", "qwa"},
             {"ip", "addr", "add", std::string(kThirdParty) + "/16", "dev", "qwa"},
             {"ip", "route", "add", "local", kNewAddresses, "dev", "lo"}})
      ASSERT_TRUE(net_->Exec(step)) << step[0] << " " << step[1] << " " << step[2];
    ASSERT_TRUE(net_->Enter());
    thirdParty_ = std::make_unique<TUdpSocket>(TUdpSocket::Bind(kThirdParty, kThirdPartyPort));
    PrepareInstalledDataFolder();
    std::ofstream(Data("QuaywiseServer.ini"), std::ios::binary)
        << "[Voip]\r\nUsaVoip=1\r\nUsaAutenticazione=1\r\nLoginRegistrazione=phones\r\n"
           "PasswordRegistrazione=phone-secret\r\nPrefissoInternazionale=0039\r\n"
           "SpecificaIndirizzoPubblico=1\r\nNATTraversal=0\r\nDurataMinimaTelefonate=2\r\n";
    server_ = Start();
    auto console = FrameClient::ConnectWithin(CommandPort(), 60s);
    ASSERT_TRUE(console) << "the server did not start\n" << Log() << Output();
    pc_ = std::move(*console);
    PrepareRatesAndCarriers();
  }
  void TearDown() override {
    pc_ = FrameClient();
    if (server_) Stop(*server_);
    thirdParty_.reset();
    if (net_) net_->Leave();
  }

  // Time is free, so that the balance moves only by the calls. Two carriers rate Italy: the
  // cheaper one (the sipp carrier) gets the call; the zone is priced by 30-second steps.
  void PrepareRatesAndCarriers() {
    ExecuteOnDatabase(
        "UPDATE Rates SET ConnectionCharge=0, HourlyCost=0, HourlyCostBeyondBands=0, "
        "TypeBySteps=0;"
        "DELETE FROM VoIPZoneRates; DELETE FROM VoIPCarrier; DELETE FROM VoIPCarrierRates;"
        "INSERT INTO VoIPCarrier (IDVoIPCarrier, Name, Address, Port, UserName, Password, "
        "[Default]) VALUES (1, 'Dear', '198.51.100.20', 5060, 'dear', 'dear-secret', 1),"
        "(2, 'Cheap', '" +
        std::string(kCarrier) + "', 5060, '" + kCarrierAccount + "', '" + kCarrierPassword +
        "', 0);"
        "INSERT INTO VoIPCarrierRates (IDVoIPCarrier, ZoneCode, ZoneName, RateType, "
        "ResponseCharge, MinutCost, StepCost, StepDuration) VALUES "
        "(1, '0039', 'Italy', 0, 0.05, 0.09, 0, 0), (2, '0039', 'Italy', 0, 0.02, 0.03, 0, 0);"
        "INSERT INTO VoIPZoneRates (IDVoIPRate, ZoneCode, ZoneName, RateType, ResponseCharge, "
        "RoutingMode, IDVoIPCarrier, MinutCost, StepCost, StepDuration) SELECT IDVoIPRate, "
        "'0039', 'Italy', 1, 0.10, 3, 1, 0.5, 0.30, 30 FROM VoIPRates;");
  }

  // The demo customer logged in at the phone's address from a workstation whose public
  // name for the phones is the server's LAN address.
  void LogInAtThePhone() {
    std::string hello;
    try {
      hello = pc_.Request(
          "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PHONE-1\r\nWINDOWS=FALSE\r\n"
          "Versione=450\r\nPOSTLOGIN=FALSE",
          60s);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << Log() << Output();
    }
    ASSERT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
    ExecuteOnDatabase("UPDATE Workstations SET PublicHostName='" + std::string(kServer) +
                      "' WHERE ComputerName='PHONE-1'");
    std::string login = pc_.Request(
        "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PHONE-1\r\nIP=" + std::string(kPhone) +
            "\r\nLogin=demo2026\r\nPassword=" + ComputePasswordMD5("demo26"),
        30s);
    ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login << Log();
    idUser_ = TEnStringList(login).Values("IDUser");
  }
  void LogOut() {
    std::string reply = pc_.Request("TipoMessaggio=11\r\nIDUser=" + idUser_);
    EXPECT_TRUE(reply.starts_with("PostLogoutInfo=")) << reply;
  }

  std::string WriteScenario(const std::string& name, const std::string& text) {
    const std::string path = Data(name + ".xml");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // One sipp run to its end (bounded); its exit status, its output kept for messages.
  int Sipp(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv = {"sipp", "-m",      "1", "-timeout", "20s", "-max_recv_loops",
                                     "1000", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = limit;
    options.workingDirectory = DataFolder();
    ProcessResult r = RunProcess(argv, options);
    std::lock_guard lock(outputMutex_);
    // The end of each run: its counts and the reason of a failure.
    output_ += r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    return r.exited ? r.exitCode : -1;
  }
  int Phone(const std::string& scenario, const std::string& number, const std::string& pause) {
    return Sipp({"-sf", scenario, "-s", number, "-i", kPhone, "-p", "5070", "-mp", "6100", "-d",
                 pause, std::string(kServer) + ":" + std::to_string(TestPort(5060))});
  }
  // The carrier runs on a thread of its own (born in the namespace) until its call ends;
  // the call is placed once its port is taken.
  // What the carrier received and sent is kept in CarrierMessages().
  std::future<int> StartCarrier() {
    const std::string scenario = WriteScenario("carrier", CarrierScenario());
    std::filesystem::remove(CarrierMessagesFile());
    auto done = std::async(std::launch::async, [this, scenario] {
      // sipp ends at once with 254 when it cannot bind its sockets; a namespace just made
      // may not take them yet on a busy machine: a few more tries, bounded.
      constexpr int kBindError = 254;
      int status = kBindError;
      for (int attempt = 0; attempt < 5 && status == kBindError; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(200ms);
        status = Sipp({"-sf", scenario, "-i", kCarrier, "-p", "5060", "-mp", "6200", "-trace_msg",
                       "-message_file", CarrierMessagesFile()},
                      40s);
      }
      return status;
    });
    for (int i = 0; i < 200 && !UdpPortTaken(kCarrier, 5060); ++i)
      std::this_thread::sleep_for(20ms);
    return done;
  }
  static bool UdpPortTaken(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
  }

  std::string CarrierMessagesFile() const { return Data("carrier-messages.log"); }
  std::string CarrierMessages() const { return test::ReadFile(CarrierMessagesFile()); }
  // Datagrams that reached the third party (all sent before: delivery is local).
  int ThirdPartyReceived() {
    int count = 0;
    char buffer[4096];
    while (thirdParty_->Receive(buffer, sizeof buffer)) ++count;
    return count;
  }

  // A REGISTER from address (a port of its own), and the server's answer; with a password,
  // the server's challenge is asked first and answered with it. Bounded: a few tries.
  TSipMessage RegisterFrom(const std::string& address, const std::string& password = "") {
    TUdpSocket socket = TUdpSocket::Bind(address, 5070);
    const std::string callId = "reg-" + address;
    auto ask = [&](int cseq, const std::string& extra) {
      const std::string request =
          "REGISTER sip:" + std::string(kServer) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + address +
          ":5070;branch=z9hG4bK" + std::to_string(cseq) + callId + "\r\nFrom: <sip:phones@" +
          kServer + ">;tag=f" + std::to_string(cseq) + "\r\nTo: <sip:phones@" + kServer +
          ">\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
          " REGISTER\r\nContact: <sip:201@" + address +
          ":5070>\r\nExpires: 300\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
      const TUdpEndpoint to = ResolveUdpEndpoint(kServer, TestPort(5060));
      char buffer[4096];
      for (int attempt = 0; attempt < 3; ++attempt) {
        socket.SendTo(to, request);
        if (auto d = socket.ReceiveWithin(buffer, sizeof buffer, 5s)) {
          TSipParseResult r = ParseSipDatagram(std::string_view(buffer, d->Size));
          if (r.Reason == TSipMalformed::kNone) return r.Message;
        }
      }
      return TSipMessage::MakeResponse(0, "no answer");
    };
    TSipMessage answer = ask(1, "");
    if (password.empty() || answer.StatusCode() != 401) return answer;
    TSipDigestParse challenge = ParseSipDigest(answer.HeaderValue("WWW-Authenticate").value_or(""));
    TSipDigestParams p;
    p.Set("username", "phones", true);
    p.Set("realm", challenge.Params.Get("realm"), true);
    p.Set("nonce", challenge.Params.Get("nonce"), true);
    p.Set("uri", "sip:" + std::string(kServer), true);
    p.Set("response", ComputeSipDigestResponse(p, "REGISTER", password).Response, true);
    return ask(2, "Authorization: " + p.ToText() + "\r\n");
  }

  std::string Scalar(const std::string& sql) {
    auto row = test::FirstRow(DatabaseFile(), sql);
    return row.empty() ? std::string() : row.front();
  }
  // Polls until the query answers want (the server writes after it relays), bounded.
  std::string WaitFor(const std::string& sql, const std::string& want) {
    std::string got;
    for (int i = 0; i < 250; ++i) {
      got = Scalar(sql);
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  std::string Balance() { return Scalar("SELECT Balance FROM Users WHERE Login='demo2026'"); }
  std::string Diagnostics() {
    std::lock_guard lock(outputMutex_);
    return "sipp:\n" + output_ + "\nlog:\n" + Log();
  }

  std::unique_ptr<test::TestNetns> net_;
  std::unique_ptr<TUdpSocket> thirdParty_;
  std::unique_ptr<test::ServerProcess> server_;
  FrameClient pc_;
  std::string idUser_;
  std::mutex outputMutex_;
  std::string output_;
};

TEST_F(SipCallsTest, APhoneRegistersWithTheAccountOnly) {
  EXPECT_EQ(Sipp({"-sf", WriteScenario("register", RegisterScenario("phone-secret")), "-i", kPhone,
                  "-p", "5070", std::string(kServer) + ":" + std::to_string(TestPort(5060))}),
            0)
      << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations WHERE IP='" + std::string(kPhone) +
                   "' AND IDWorkstationType=2 AND SIPRegistrationExpiration IS NOT NULL"),
            "1");
  // A wrong password is challenged again, never registered: sipp sees no 200.
  EXPECT_NE(
      Sipp({"-sf", WriteScenario("register-wrong", RegisterScenario("guess")), "-i", kPhone, "-p",
            "5070", "-timeout", "4s", std::string(kServer) + ":" + std::to_string(TestPort(5060))}),
      0);
  EXPECT_EQ(Log().find("phone-secret"), std::string::npos);
}

TEST_F(SipCallsTest, ACallIsSignedForTheCheapestCarrierAndBilledByItsSteps) {
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = Balance();
  auto carrier = StartCarrier();
  EXPECT_EQ(Phone(WriteScenario("call", PhoneCallScenario(true)), kDialled, "3000"), 0)
      << Diagnostics();
  EXPECT_EQ(carrier.get(), 0) << Diagnostics();
  // One step of 30 s at 0.30 and the answer's 0.10.
  EXPECT_EQ(WaitFor("SELECT COUNT(*) FROM Calls", "1"), "1") << Diagnostics();
  EXPECT_EQ(Scalar("SELECT IDVoIPCarrier || ' ' || TelephoneNumber || ' ' || "
                   "printf('%.2f', CustomerCost) FROM Calls"),
            std::string("2 ") + kDialled + " 0.40");

  // Shorter than the shortest billed call: no row, nothing charged.
  auto again = StartCarrier();
  EXPECT_EQ(Phone(WriteScenario("short", PhoneCallScenario(true)), kDialled, "0"), 0)
      << Diagnostics();
  EXPECT_EQ(again.get(), 0) << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Calls"), "1");
  LogOut();
  EXPECT_NEAR(std::stod(Balance()), std::stod(before) - 0.40, 1e-9) << before;
  EXPECT_EQ(Log().find(kCarrierPassword), std::string::npos);
}

TEST_F(SipCallsTest, ALogoutMidCallSendsTheByeToTheCarrier) {
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  auto carrier = StartCarrier();
  // The phone stays on the line; the customer logs out meanwhile.
  auto phone = std::async(std::launch::async, [this] {
    return Phone(WriteScenario("stay", PhoneCallScenario(false)), kDialled, "3000");
  });
  ASSERT_EQ(WaitFor("SELECT COUNT(*) FROM Calls", "1"), "1") << Diagnostics();
  LogOut();
  EXPECT_EQ(carrier.get(), 0) << "the carrier got no BYE\n" << Diagnostics();
  phone.get();
}

TEST_F(SipCallsTest, RequestsOfOtherCallsNeitherEndTheCallNorSteerItsHangUp) {
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  auto carrier = StartCarrier();
  // The phone's scenario ends once the 481 came, after its other requests were handled.
  EXPECT_EQ(Phone(WriteScenario("intruder", IntruderScenario()), kDialled, "500"), 0)
      << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Calls WHERE EndDate IS NULL"), "1") << Diagnostics();
  // The logout's hang-up is the call's own: the carrier takes it and its scenario ends.
  LogOut();
  EXPECT_EQ(carrier.get(), 0) << "the carrier got no BYE of its call\n" << Diagnostics();
  EXPECT_EQ(CarrierMessages().find("other-"), std::string::npos) << CarrierMessages();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Calls WHERE EndDate IS NULL"), "0");
  EXPECT_EQ(ThirdPartyReceived(), 0);
}

TEST_F(SipCallsTest, AByeRoutedElsewhereStillReachesTheCarrier) {
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  auto carrier = StartCarrier();
  EXPECT_EQ(Phone(WriteScenario("bye-elsewhere", ByeRoutedElsewhereScenario()), kDialled, "3000"),
            0)
      << Diagnostics();
  EXPECT_EQ(carrier.get(), 0) << "the carrier got no BYE\n" << Diagnostics();
  EXPECT_EQ(ThirdPartyReceived(), 0);
  EXPECT_EQ(WaitFor("SELECT COUNT(*) FROM Calls WHERE EndDate IS NOT NULL", "1"), "1");
  EXPECT_EQ(Scalar("SELECT printf('%.2f', CustomerCost) FROM Calls"), "0.40");
}

TEST_F(SipCallsTest, OnlyTheCarriersChallengeIsSignedAndOnlyTowardsTheCarrier) {
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  auto carrier = StartCarrier();
  EXPECT_EQ(Phone(WriteScenario("chosen-nonce", ChosenNonceScenario()), kDialled, "3000"), 0)
      << Diagnostics();
  EXPECT_EQ(carrier.get(), 0) << Diagnostics();
  EXPECT_EQ(ThirdPartyReceived(), 0);
  // The made-up credentials never reached the carrier, signed or not.
  const std::string seen = CarrierMessages();
  EXPECT_NE(seen.find("INVITE sip:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("phone-chosen"), std::string::npos) << seen;
  EXPECT_EQ(WaitFor("SELECT COUNT(*) FROM Calls WHERE EndDate IS NOT NULL", "1"), "1");
}

TEST_F(SipCallsTest, RegistersChangeWorkstationsOnlyOnceAcceptedAndBounded) {
  // An offline PC that the shop set up, at the address a phone registers from.
  ExecuteOnDatabase(
      "INSERT INTO Workstations (ComputerName, IP, Alias, IDWorkstationType, InfoFlags, "
      "IDWeeklyRatePlan) VALUES ('PC-9', '" +
      std::string(kPhone) + "', 'Desk 9', 1, 0, 1)");
  const std::string pcRow =
      "SELECT COUNT(*) FROM Workstations WHERE ComputerName='PC-9' AND Alias='Desk 9' AND "
      "IDWeeklyRatePlan=1";
  EXPECT_EQ(Sipp({"-sf", WriteScenario("refused-register", RefusedRegisterScenario()), "-i", kPhone,
                  "-p", "5070", std::string(kServer) + ":" + std::to_string(TestPort(5060))}),
            0)
      << Diagnostics();
  EXPECT_EQ(Scalar(pcRow), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations WHERE IDWorkstationType=2"), "0");

  // A flood from ever new addresses without credentials adds nothing.
  for (int i = 0; i < 300; ++i) {
    const std::string address =
        "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    ASSERT_EQ(RegisterFrom(address).StatusCode(), 401) << address;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations"), "1");

  // With the account, new phones are taken a bounded number a minute, then told to retry.
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  int deferred = 0;
  for (int i = 0; i < 2 * TSipEngine::kNewPhoneRowsPerMinute; ++i) {
    const TSipMessage answer = RegisterFrom("10.1.9." + std::to_string(i + 1), "phone-secret");
    if (answer.StatusCode() == 200) ++accepted;
    if (answer.StatusCode() == 503 && answer.HeaderValue("Retry-After")) ++deferred;
  }
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(accepted + deferred, 2 * TSipEngine::kNewPhoneRowsPerMinute);
  EXPECT_GE(accepted, TSipEngine::kNewPhoneRowsPerMinute);
  EXPECT_LE(accepted, TSipEngine::kNewPhoneRowsPerMinute * (1 + minutes.count()));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations WHERE IDWorkstationType=2"),
            std::to_string(accepted));
  EXPECT_EQ(Scalar(pcRow), "1");
}

TEST_F(SipCallsTest, DigestGuessesAreThrottled) {
  constexpr const char* kGuesser = "10.1.200.1";
  TUdpSocket socket = TUdpSocket::Bind(kGuesser, 5070);
  const TUdpEndpoint server = ResolveUdpEndpoint(kServer, TestPort(5060));
  // One challenge, then guesses on its nonce as fast as the answers come.
  const TSipMessage challenged = RegisterFrom(kGuesser);
  ASSERT_EQ(challenged.StatusCode(), 401);
  const TSipDigestParse challenge =
      ParseSipDigest(challenged.HeaderValue("WWW-Authenticate").value_or(""));
  int refused = 0;
  char buffer[4096];
  for (int i = 0; i < 200; ++i) {
    TSipDigestParams p;
    p.Set("username", "phones", true);
    p.Set("realm", challenge.Params.Get("realm"), true);
    p.Set("nonce", challenge.Params.Get("nonce"), true);
    p.Set("uri", "sip:" + std::string(kServer), true);
    p.Set("response", ComputeSipDigestResponse(p, "REGISTER", "guess" + std::to_string(i)).Response,
          true);
    const std::string callId = "guess" + std::to_string(i);
    socket.SendTo(server, "REGISTER sip:" + std::string(kServer) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                              kGuesser + ":5070;branch=z9hG4bK" + callId +
                              "\r\nFrom: <sip:phones@" + kServer + ">;tag=g\r\nTo: <sip:phones@" +
                              kServer + ">\r\nCall-ID: " + callId +
                              "\r\nCSeq: 1 REGISTER\r\nAuthorization: " + p.ToText() +
                              "\r\nContent-Length: 0\r\n\r\n");
    if (auto d = socket.ReceiveWithin(buffer, sizeof buffer, 5s))
      refused += std::string_view(buffer, d->Size).starts_with("SIP/2.0 401 ");
  }
  EXPECT_EQ(refused, 200);
  // The right password from the guesser's address is held back; a phone elsewhere is not.
  const std::string right = WriteScenario("register", RegisterScenario("phone-secret"));
  EXPECT_NE(Sipp({"-sf", right, "-i", kGuesser, "-p", "5071", "-timeout", "10s",
                  std::string(kServer) + ":" + std::to_string(TestPort(5060))}),
            0)
      << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations"), "0");
  EXPECT_EQ(Sipp({"-sf", right, "-i", kPhone, "-p", "5070",
                  std::string(kServer) + ":" + std::to_string(TestPort(5060))}),
            0)
      << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Workstations WHERE IP='" + std::string(kPhone) + "'"),
            "1");
}

TEST_F(SipCallsTest, ARefusedZoneAndACustomerShortOfCreditGet401) {
  ExecuteOnDatabase("UPDATE Users SET Balance=0.05 WHERE Login='demo2026'");
  LogInAtThePhone();
  ASSERT_FALSE(HasFatalFailure());
  const std::string refused = WriteScenario("refused", RefusedCallScenario());
  EXPECT_EQ(Phone(refused, "0044201234567", "0"), 0) << Diagnostics();  // no zone
  EXPECT_EQ(Phone(refused, kDialled, "0"), 0) << Diagnostics();         // 0.05 < 0.40
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Calls"), "0");
  LogOut();
}

}  // namespace
}  // namespace qw
