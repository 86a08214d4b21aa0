// The real server answering a remote location's access server, played by radclient: access
// with PAP and CHAP, the limits of the accept, tickets, accounting following the session to
// its close, a wrong secret, a retransmission answered once; and the same server against
// strangers: guessing that slows down without locking the customer out, forged and replayed
// requests that have no effect, floods that leave a short log.
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "aaa/RadiusPacket.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using namespace radius;

constexpr const char* kRadiusSecret = "s3cretForTests";

class RadiusDecisionsTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    PrepareInstalledDataFolder();
    std::filesystem::copy(test::SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    std::ofstream ini(Data("QuaywiseServer.ini"), std::ios::binary);
    ini << "[Misc]\r\nRadiusServerEnabled=1\r\nRadiusSharedSecret=" << kRadiusSecret
        << "\r\nDisconnectMinutes=7\r\n";
    ini.close();
    server_ = Start();
    auto c = test::FrameClient::ConnectWithin(CommandPort(), 60s);
    ASSERT_TRUE(c) << "the server did not start\n" << Log() << Output();
    nas_ = Sql("Select NASIdentifier From Locations");
    ASSERT_FALSE(nas_.empty());
    // Customers of our own, copied from the seeded demo customer (group, plans, WIFI).
    AddUser("timeuser", "TimePass", "NavigationMode=4, AvailableTime=0.5");
    AddUser("flatuser", "FlatPass",
            "NavigationMode=3, FlatStartingDate=julianday('now')-2415018.5-1, "
            "FlatEndDate=julianday('now')-2415018.5+3");
    AddUser("TK123456", "tkpass", "UserType=1, NavigationMode=4, AvailableTime=0.25, Sold=1");
    AddUser("nowifi", "NoWifi", "WIFIAccess=0");
    // Their group limits the download band only.
    Sql("Update Groups Set LimitDownloadBand=1, DownloadBand=100, LimitUploadBand=0 Where "
        "IDGroup=(Select IDGroup From Users Where Login='demo2026')");
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    auto status = server_->WaitForExit(60s);
    EXPECT_TRUE(status.has_value()) << "the server did not stop";
  }

  std::string MainFile() { return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db"); }
  std::string SessionsFile() { return Data("Torvanelle Quaywise Access DB/Sessions.db"); }

  // The first column of the first row, or "" (every statement waits for the server's writes).
  std::string Sql(const std::string& sql, bool sessions = false) {
    sqlite3* db = nullptr;
    std::string out;
    sqlite3_open((sessions ? SessionsFile() : MainFile()).c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void AddUser(const std::string& login, const std::string& password, const std::string& set) {
    // One connection per statement: the temporary table lives in a single one.
    sqlite3* db = nullptr;
    sqlite3_open(MainFile().c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    const std::string sql =
        "Create Temp Table t As Select * From Users Where Login='demo2026';"
        "Update t Set IDUser=Null, Login='" +
        login + "', Password='" + password + "', PasswordMD5='" + ComputePasswordMD5(password) +
        "', Logged=0, " + set + ";Insert Into Users Select * From t;Drop Table t;";
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  ProcessResult Radclient(const std::string& attributes, const std::string& kind,
                          const std::string& secret = kRadiusSecret) {
    std::string file = test::PutFile(dir_, "request.txt", attributes);
    const uint16_t port = TestPort(kind == "acct" ? 1813 : 1812);
    return RunProcess({"radclient", "-x", "-r", "1", "-t", "2", "-f", file,
                       "127.0.0.1:" + std::to_string(port), kind, secret});
  }
  std::string Access(const std::string& user, const std::string& proof, const std::string& session,
                     const std::string& extra = "") {
    // An empty line would end the request: a request without a proof has no line for it.
    const std::string proofLine = proof.empty() ? "" : proof + "\n";
    ProcessResult r =
        Radclient("User-Name = \"" + user + "\"\n" + proofLine + "NAS-Identifier = \"" + nas_ +
                      "\"\nAcct-Session-Id = \"" + session +
                      "\"\nFramed-IP-Address = 10.5.0.20\n"
                      "Calling-Station-Id = \"aa:bb:cc:00:11:22\"\n" +
                      extra,
                  "auth");
    EXPECT_TRUE(r.started) << r.error;
    return r.output;
  }
  std::string Accounting(const std::string& user, const std::string& status,
                         const std::string& session, const std::string& extra = "",
                         const std::string& nas = "") {
    ProcessResult r = Radclient("User-Name = \"" + user + "\"\nAcct-Status-Type = " + status +
                                    "\nNAS-Identifier = \"" + (nas.empty() ? nas_ : nas) +
                                    "\"\nAcct-Session-Id = \"" + session + "\"\n" + extra,
                                "acct");
    EXPECT_TRUE(r.started) << r.error;
    return r.output;
  }
  std::string OpenSessions(const std::string& login) {
    std::string id = Sql("Select IDUser From Users Where Login='" + login + "'");
    return Sql("Select Count(*) From Sessions Where OpenedSession=1 And IDUser=" + id, true);
  }

  // An Access-Request of our own with a PAP password, signed with the secret.
  std::string AccessBytes(uint8_t id, const std::string& user, const std::string& password,
                          const std::string& session, const std::string& device,
                          bool messageAuthenticator, const std::string& nas = "") {
    TRadiusSecret secret(kRadiusSecret);
    TRadiusPacket request(kAccessRequest, &secret);
    request.SetIdentifier(id);
    TRadiusAttribute a;
    request.AddAttribute(kUserName, a);
    a.SetString(user);
    request.AddAttribute(kUserPassword, a);
    a.SetPassword(password);
    request.AddAttribute(kNasIdentifier, a);
    a.SetString(nas.empty() ? nas_ : nas);
    request.AddAttribute(kAcctSessionId, a);
    a.SetString(session);
    request.AddAttribute(kFramedIpAddress, a);
    a.SetAddress(htonl(0x0a050016));
    request.AddAttribute(kCallingStationId, a);
    a.SetString(device);
    if (messageAuthenticator) request.AddMessageAuthenticator();
    request.SignRequest();
    return std::string(request.Bytes());
  }
  std::string AccountingBytes(uint8_t id, const std::string& user, uint32_t status,
                              const std::string& session, uint32_t sessionTime,
                              uint32_t eventTimestamp) {
    TRadiusSecret secret(kRadiusSecret);
    TRadiusPacket request(kAccountingRequest, &secret);
    request.SetIdentifier(id);
    TRadiusAttribute a;
    request.AddAttribute(kUserName, a);
    a.SetString(user);
    request.AddAttribute(kAcctStatusType, a);
    a.SetInteger(status);
    request.AddAttribute(kNasIdentifier, a);
    a.SetString(nas_);
    request.AddAttribute(kAcctSessionId, a);
    a.SetString(session);
    request.AddAttribute(kAcctSessionTime, a);
    a.SetInteger(sessionTime);
    request.AddAttribute(kEventTimestamp, a);
    a.SetInteger(eventTimestamp);
    request.SignRequest();
    return std::string(request.Bytes());
  }
  // The reply's code, or 0 when none came within wait.
  uint8_t Exchange(TUdpSocket& socket, uint16_t port, const std::string& bytes,
                   std::chrono::seconds wait = 5s) const {
    socket.SendTo(ResolveUdpEndpoint("127.0.0.1", TestPort(port)), bytes);
    uint8_t buffer[4096];
    auto d = socket.ReceiveWithin(buffer, sizeof buffer, wait);
    return d ? buffer[0] : 0;
  }

  // As an access server does: the request sent again until answered (a flood before it may
  // have filled the socket's buffer, which drops datagrams).
  uint8_t ExchangeRetrying(TUdpSocket& socket, uint16_t port, const std::string& bytes,
                           int tries = 5) const {
    for (int i = 0; i < tries; ++i)
      if (uint8_t code = Exchange(socket, port, bytes, 3s)) return code;
    return 0;
  }

  std::unique_ptr<test::ServerProcess> server_;
  std::string nas_;
  test::TempDir dir_;
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

bool Has(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

TEST_F(RadiusDecisionsTest, PapAndChapAcceptWithTheCustomersLimitsAndRejectWrongPasswords) {
  // PAP, the password's letter case ignored: a time customer gets the time he has left.
  std::string out = Access("timeuser", "User-Password = \"timepass\"", "S-1");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = 43200")) << out;
  EXPECT_TRUE(Has(out, "Idle-Timeout = 420")) << out;
  EXPECT_TRUE(Has(out, "Acct-Interim-Interval = 60")) << out;
  EXPECT_TRUE(Has(out, "/LoginOK.htm?Username=timeuser")) << out;
  EXPECT_TRUE(Has(out, "WISPr-Bandwidth-Max-Down = 819200")) << out;
  EXPECT_FALSE(Has(out, "WISPr-Bandwidth-Max-Up")) << out;
  EXPECT_FALSE(Has(out, "invalid")) << out;  // radclient checked the Message-Authenticator
  EXPECT_EQ(OpenSessions("timeuser"), "1");
  EXPECT_EQ(Sql("Select MACAddress From Users Where Login='timeuser'"), "AA-BB-CC-00-11-22");

  // CHAP against the clear password: a flat period ending in three days gives 23 h 59 min.
  out = Access("flatuser", "CHAP-Password = \"FlatPass\"", "S-2");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = 86340")) << out;

  struct Row {
    const char* user;
    const char* proof;
  };
  const Row refused[] = {
      {"timeuser", "User-Password = \"wrong\""},
      {"flatuser", "CHAP-Password = \"wrong\""},
      {"nobody", "User-Password = \"x\""},
      {"flatuser", ""},  // no password at all: refused once, never challenged
  };
  for (const Row& row : refused) {
    out = Access(row.user, row.proof, "S-9");
    EXPECT_TRUE(Has(out, "Access-Reject")) << row.user << row.proof << out;
  }
  // A customer without access from the hotspots: the login's own reason, in the reject.
  out = Access("nowifi", "User-Password = \"NoWifi\"", "S-3");
  EXPECT_TRUE(Has(out, "Access-Reject")) << out;
  EXPECT_TRUE(Has(out, "nowifi%23")) << out;  // "user#reason", URL-encoded
  EXPECT_EQ(OpenSessions("nowifi"), "0");
  // An unknown location: rejected, no session.
  ProcessResult r = Radclient(
      "User-Name = \"demo2026\"\nUser-Password = \"demo26\"\nNAS-Identifier = \"elsewhere\"\n"
      "Acct-Session-Id = \"S-4\"\nFramed-IP-Address = 10.5.0.21\n"
      "Calling-Station-Id = \"aa:bb:cc:00:11:23\"\n",
      "auth");
  // An unknown location: no answer at all, no session.
  EXPECT_FALSE(Has(r.output, "Received")) << r.output;
  EXPECT_EQ(OpenSessions("demo2026"), "0");
}

TEST_F(RadiusDecisionsTest, RequestsThatCannotBeDecidedGetNoAnswer) {
  struct Row {
    const char* what;
    std::string attributes;
  };
  const std::string base = "User-Name = \"timeuser\"\nUser-Password = \"TimePass\"\n";
  const Row rows[] = {
      {"no Acct-Session-Id", base + "NAS-Identifier = \"" + nas_ +
                                 "\"\nFramed-IP-Address = 10.5.0.20\nCalling-Station-Id = \"a\"\n"},
      {"no NAS-Identifier",
       base +
           "Acct-Session-Id = \"x\"\nFramed-IP-Address = 10.5.0.20\nCalling-Station-Id = \"a\"\n"},
      {"no Framed-IP-Address", base + "NAS-Identifier = \"" + nas_ +
                                   "\"\nAcct-Session-Id = \"x\"\nCalling-Station-Id = \"a\"\n"},
  };
  for (const Row& row : rows) {
    ProcessResult r = Radclient(row.attributes, "auth");
    EXPECT_FALSE(Has(r.output, "Received")) << row.what << r.output;
  }
  // The right request with a wrong shared secret is dropped.
  ProcessResult r = Radclient(base + "NAS-Identifier = \"" + nas_ +
                                  "\"\nAcct-Session-Id = \"x\"\nFramed-IP-Address = 10.5.0.20\n"
                                  "Calling-Station-Id = \"a\"\nMessage-Authenticator = 0x00\n",
                              "auth", "not-the-secret");
  EXPECT_FALSE(Has(r.output, "Received")) << r.output;
  EXPECT_EQ(OpenSessions("timeuser"), "0");
}

TEST_F(RadiusDecisionsTest, TicketLogsInByItsCode) {
  std::string out = Access("PREPAIDTICKETTK123456", "User-Password = \"tkpass\"", "T-1");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = 21600")) << out;
  EXPECT_EQ(OpenSessions("TK123456"), "1");
  // Its accounting names it the same way.
  out = Accounting("PREPAIDTICKETTK123456", "Stop", "T-1",
                   "Acct-Input-Octets = 1\nAcct-Output-Octets = 2\n");
  EXPECT_TRUE(Has(out, "Accounting-Response")) << out;
  EXPECT_EQ(OpenSessions("TK123456"), "0");
}

// The seeded rate takes 1.00 at the connection and 3.00 an hour: the accept gives the time
// that what is left buys, not the time of the starting balance.
TEST_F(RadiusDecisionsTest, PrepaidAcceptGivesTheTimeTheResidualCreditBuys) {
  AddUser("prepaid103", "Pre103", "NavigationMode=1, Balance=1.03");
  AddUser("TK150000", "tk150", "UserType=1, NavigationMode=1, Balance=1.5, Sold=1");
  ASSERT_EQ(Sql("Select ConnectionCharge || '/' || HourlyCost From Rates Where IDRate=(Select "
                "IDConstantRate From WeeklyRatePlans Where IDWeeklyRatePlan=(Select "
                "IDWIFIWeeklyRatePlan From Users Where Login='prepaid103'))"),
            "1.0/3.0");
  std::string out = Access("prepaid103", "User-Password = \"Pre103\"", "P-1");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = 36\n")) << out;
  EXPECT_EQ(Sql("Select Balance From Users Where Login='prepaid103'"), "0.03");
  out = Access("PREPAIDTICKETTK150000", "User-Password = \"tk150\"", "P-2");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = 600\n")) << out;
  EXPECT_EQ(Sql("Select Balance From Users Where Login='TK150000'"), "0.5");
}

TEST_F(RadiusDecisionsTest, AccountingFollowsTheSessionOfItsOwnLocationToItsClose) {
  const std::string before = Sql("Select Balance From Users Where Login='demo2026'");
  std::string out = Access("demo2026", "User-Password = \"demo26\"", "A-1");
  ASSERT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_TRUE(Has(out, "Session-Timeout = ")) << out;
  EXPECT_EQ(OpenSessions("demo2026"), "1");

  // Another location, or another Acct-Session-Id, does not reach this session.
  EXPECT_FALSE(Has(Accounting("demo2026", "Interim-Update", "A-1", "", "OTHERNAS"), "Received"));
  EXPECT_FALSE(Has(Accounting("demo2026", "Interim-Update", "A-2"), "Received"));
  EXPECT_TRUE(Has(Accounting("demo2026", "Stop", "A-2"), "Accounting-Response"));
  EXPECT_EQ(OpenSessions("demo2026"), "1");

  out = Accounting("demo2026", "Start", "A-1");
  EXPECT_TRUE(Has(out, "Accounting-Response")) << out;
  out = Accounting("DEMO2026", "Interim-Update", "A-1",
                   "Acct-Input-Gigawords = 1\nAcct-Input-Octets = 10\nAcct-Output-Octets = 20\n");
  EXPECT_TRUE(Has(out, "Accounting-Response")) << out;
  EXPECT_EQ(OpenSessions("demo2026"), "1");

  out =
      Accounting("demo2026", "Stop", "A-1", "Acct-Input-Octets = 100\nAcct-Output-Octets = 200\n");
  EXPECT_TRUE(Has(out, "Accounting-Response")) << out;
  EXPECT_EQ(OpenSessions("demo2026"), "0");
  EXPECT_EQ(Sql("Select Logged From Users Where Login='demo2026'"), "0");
  // What the balance lost at the opening is the closed row's cost.
  const std::string after = Sql("Select Balance From Users Where Login='demo2026'");
  const std::string id = Sql("Select IDUser From Users Where Login='demo2026'");
  const std::string cost = Sql(
      "Select Cost From Sessions Where IDUser=" + id + " And SessionType=3 And EndDate Is Not Null",
      true);
  ASSERT_FALSE(cost.empty());
  EXPECT_NEAR(std::stod(before) - std::stod(after), std::stod(cost), 0.00005);
  // A Stop for a session no longer open is still answered.
  EXPECT_TRUE(Has(Accounting("demo2026", "Stop", "A-1"), "Accounting-Response"));
  // Start and Interim-Update for it are not.
  EXPECT_FALSE(Has(Accounting("demo2026", "Interim-Update", "A-1"), "Received"));
}

TEST_F(RadiusDecisionsTest, ARetransmissionIsAnsweredFromTheCacheNotDecidedTwice) {
  TRadiusSecret secret(kRadiusSecret);
  TRadiusPacket request(kAccessRequest, &secret);
  request.SetIdentifier(7);
  TRadiusAttribute a;
  request.AddAttribute(kUserName, a);
  a.SetString("timeuser");
  request.AddAttribute(kUserPassword, a);
  a.SetPassword("TimePass");
  request.AddAttribute(kNasIdentifier, a);
  a.SetString(nas_);
  request.AddAttribute(kAcctSessionId, a);
  a.SetString("D-1");
  request.AddAttribute(kFramedIpAddress, a);
  a.SetAddress(htonl(0x0a050016));
  request.AddAttribute(kCallingStationId, a);
  a.SetString("aa-bb-cc-00-11-44");
  request.AddMessageAuthenticator();
  request.SignRequest();

  TUdpSocket socket = TUdpSocket::Bind("127.0.0.1", 0);
  const TUdpEndpoint server = ResolveUdpEndpoint("127.0.0.1", TestPort(1812));
  std::string replies[2];
  for (std::string& reply : replies) {
    socket.SendTo(server, request.Bytes());
    uint8_t buffer[4096];
    if (auto d = socket.ReceiveWithin(buffer, sizeof buffer, 10s))
      reply.assign(reinterpret_cast<char*>(buffer), d->Size);
  }
  ASSERT_FALSE(replies[0].empty()) << Log();
  EXPECT_EQ(uint8_t(replies[0][0]), kAccessAccept) << Log();
  // Decided twice, the second would be refused (already logged in): the same bytes say once.
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(OpenSessions("timeuser"), "1");
}

TEST_F(RadiusDecisionsTest, TheDefaultSecretIsToldAtStartUntilItIsChanged) {
  const std::string line = "RadiusSharedSecret still has its default value";
  EXPECT_EQ(Log().find(line), std::string::npos);
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForExit(60s).has_value());
  // The same server with the secret it ships with, and the ports moved by settings.
  std::ofstream(Data("QuaywiseServer.ini"), std::ios::binary)
      << "[Misc]\r\nRadiusServerEnabled=1\r\nRadiusAuthPort=1912\r\nRadiusAcctPort=1913\r\n";
  server_ = Start();
  ASSERT_TRUE(test::FrameClient::ConnectWithin(CommandPort(), 60s)) << Log();
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  EXPECT_EQ(Log().find("tarnwelk"), std::string::npos);  // told, never shown
  ProcessResult r =
      RunProcess({"radclient", "-x", "-r", "1", "-t", "2", "-f",
                  test::PutFile(dir_, "status.txt", "Acct-Status-Type = Accounting-On\n"),
                  "127.0.0.1:" + std::to_string(TestPort(1913)), "acct", "tarnwelk"});
  EXPECT_TRUE(Has(r.output, "Accounting-Response")) << r.output;
}

TEST_F(RadiusDecisionsTest, TheCustomerLogsInWhileStrangersGuessHerPassword) {
  const size_t logBefore = Log().size();
  // Eight strangers' devices behind the access server guess five times each, and one
  // guesses two hundred times: the guesses are answered (radclient retries a lost one),
  // none is accepted.
  std::string requests;
  int sent = 0;
  auto guess = [&](const std::string& device, int n) {
    requests += "User-Name = \"timeuser\"\nUser-Password = \"guess" + std::to_string(n) +
                "\"\nNAS-Identifier = \"" + nas_ +
                "\"\nAcct-Session-Id = \"G\"\nFramed-IP-Address = 10.5.0.30\n"
                "Calling-Station-Id = \"" +
                device + "\"\n\n";
    ++sent;
  };
  for (int d = 0; d < 8; ++d)
    for (int n = 0; n < 5; ++n) guess("02:00:00:00:00:0" + std::to_string(d), n);
  for (int n = 0; n < 200; ++n) guess("02:00:00:00:00:ff", n);
  // A few at a time, with time to spare on busy cores: every guess must be answered.
  ProcessResult r =
      RunProcess({"radclient", "-x", "-r", "3", "-t", "20", "-p", "8", "-f",
                  test::PutFile(dir_, "guesses.txt", requests),
                  "127.0.0.1:" + std::to_string(TestPort(1812)), "auth", kRadiusSecret});
  ASSERT_TRUE(r.started) << r.error;
  size_t rejects = 0;
  for (size_t p = r.output.find("Received Access-Reject"); p != std::string::npos;
       p = r.output.find("Received Access-Reject", p + 1))
    ++rejects;
  EXPECT_GE(rejects, static_cast<size_t>(sent) * 95 / 100) << r.output.substr(0, 4000);
  EXPECT_FALSE(Has(r.output, "Received Access-Accept"));

  // The guesser's device is refused even the right password; hers is not.
  requests.clear();
  guess("02:00:00:00:00:ff", 0);
  requests = ReplaceAll(requests, "guess0", "TimePass");
  std::string out = Radclient(requests, "auth").output;
  EXPECT_TRUE(Has(out, "Access-Reject")) << out;
  EXPECT_EQ(OpenSessions("timeuser"), "0");
  out = Access("timeuser", "User-Password = \"TimePass\"", "G-2");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_EQ(OpenSessions("timeuser"), "1");

  // An unknown login and a wrong password get one text.
  auto replyMessage = [](const std::string& output) {
    const size_t p = output.find("Reply-Message = ");
    return p == std::string::npos ? std::string() : output.substr(p, output.find('\n', p) - p);
  };
  const std::string unknown = replyMessage(Access("nobody-here", "User-Password = \"x\"", "G-3"));
  const std::string wrong = replyMessage(Access("flatuser", "User-Password = \"x\"", "G-4"));
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(unknown, wrong);
  EXPECT_LT(Log().size() - logBefore, 100u * 1024) << Log();
}

TEST_F(RadiusDecisionsTest, AForgedOrReplayedRequestHasNoEffect) {
  TUdpSocket socket = TUdpSocket::Bind("127.0.0.1", 0);
  // The access server sends a Message-Authenticator once: the location must from now on.
  EXPECT_EQ(Exchange(socket, 1812, AccessBytes(1, "timeuser", "wrong", "F-1", "aa-01", true)),
            kAccessReject)
      << Log();
  EXPECT_EQ(
      Exchange(socket, 1812, AccessBytes(2, "timeuser", "TimePass", "F-1", "aa-02", false), 3s), 0)
      << Log();
  EXPECT_EQ(OpenSessions("timeuser"), "0");
  ASSERT_EQ(Exchange(socket, 1812, AccessBytes(3, "timeuser", "TimePass", "F-1", "aa-02", true)),
            kAccessAccept)
      << Log();
  EXPECT_EQ(OpenSessions("timeuser"), "1");

  // Accounting of that session: a Stop from an earlier session of that id (it ran longer
  // than this one has), then one older than the last Interim-Update, have no effect.
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_EQ(Exchange(socket, 1813, AccountingBytes(4, "timeuser", 2, "F-1", 5000, t), 3s), 0);
  EXPECT_EQ(OpenSessions("timeuser"), "1");
  const std::string interim = AccountingBytes(5, "timeuser", 3, "F-1", 30, t + 30);
  EXPECT_EQ(Exchange(socket, 1813, interim), kAccountingResponse) << Log();
  EXPECT_EQ(Exchange(socket, 1813, AccountingBytes(6, "timeuser", 2, "F-1", 20, t + 20), 3s), 0);
  EXPECT_EQ(OpenSessions("timeuser"), "1");
  // The same Interim-Update replayed from another address and port, past the reply cache:
  // it says nothing new, and the session stays open.
  TUdpSocket other = TUdpSocket::Bind("127.0.0.2", 0);
  Exchange(other, 1813, interim, 2s);
  EXPECT_EQ(OpenSessions("timeuser"), "1");
  // The real Stop closes it.
  EXPECT_EQ(Exchange(socket, 1813, AccountingBytes(7, "timeuser", 2, "F-1", 60, t + 60)),
            kAccountingResponse);
  EXPECT_EQ(OpenSessions("timeuser"), "0");
}

TEST_F(RadiusDecisionsTest, ALocationWithAStaticAddressAnswersThatAddressOnly) {
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForExit(60s).has_value());
  // A remote location with a static address.
  Sql("Update Locations Set LocalLan=0, StaticIP=1, Hostname='127.0.0.1' Where NASIdentifier='" +
      nas_ + "'");
  server_ = Start();
  ASSERT_TRUE(test::FrameClient::ConnectWithin(CommandPort(), 60s)) << Log();
  const size_t logBefore = Log().size();

  // The right request from another address is dropped, and so is a flood of them, and one
  // of requests naming unknown locations.
  TUdpSocket stranger = TUdpSocket::Bind("127.0.0.2", 0);
  EXPECT_EQ(
      Exchange(stranger, 1812, AccessBytes(1, "timeuser", "TimePass", "B-1", "aa-01", true), 3s),
      0);
  const TUdpEndpoint auth = ResolveUdpEndpoint("127.0.0.1", TestPort(1812));
  for (int i = 0; i < 3000; ++i) {
    stranger.SendTo(auth,
                    AccessBytes(static_cast<uint8_t>(i), "timeuser", "x" + std::to_string(i), "B-2",
                                "aa-02", i % 2 == 0, i % 3 == 0 ? "nas-" + std::to_string(i) : ""));
  }
  EXPECT_EQ(OpenSessions("timeuser"), "0");
  // The location's own address is answered (after the flood, on the same port).
  TUdpSocket own = TUdpSocket::Bind("127.0.0.1", 0);
  EXPECT_EQ(
      ExchangeRetrying(own, 1812, AccessBytes(9, "timeuser", "TimePass", "B-3", "aa-03", true)),
      kAccessAccept)
      << Log();
  uint8_t buffer[4096];
  EXPECT_FALSE(stranger.ReceiveWithin(buffer, sizeof buffer, 1s)) << "a stranger was answered";
  const std::string log = Log().substr(logBefore);
  EXPECT_LT(log.size(), 100u * 1024) << log.substr(0, 4000);
  EXPECT_NE(log.find("RADIUS request from 127.0.0.2 dropped"), std::string::npos) << log;
}

}  // namespace
}  // namespace qw
