// The real server answering a remote location's access server, played by radclient: access
// with PAP and CHAP, the limits of the accept, tickets, accounting following the session to
// its close, a wrong secret, a retransmission answered once; and the same server against
// strangers: guessing that slows down without locking the customer out, forged and replayed
// requests that have no effect, floods that leave a short log.
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "aaa/RadiusPacket.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "support/FrameClient.h"
#include "support/Occurrences.h"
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
                          bool messageAuthenticator, const std::string& nas = "",
                          const std::string& secretText = kRadiusSecret) {
    TRadiusSecret secret(secretText);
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
                              uint32_t eventTimestamp, uint32_t octets = 0,
                              const std::string& secretText = kRadiusSecret) {
    TRadiusSecret secret(secretText);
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
    request.AddAttribute(kAcctInputOctets, a);
    a.SetInteger(octets);
    request.AddAttribute(kAcctOutputOctets, a);
    a.SetInteger(octets / 2);
    request.AddAttribute(kFramedIpAddress, a);
    a.SetAddress(htonl(0x0a050016));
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

  // The server stopped and started again, with these test-only variables added.
  void Restart(const std::map<std::string, std::string>& extra = {}) {
    server_->Signal(SIGTERM);
    ASSERT_TRUE(server_->WaitForExit(60s).has_value()) << "the server did not stop";
    std::map<std::string, std::string> env = Env();
    env.insert(extra.begin(), extra.end());
    server_ = std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env,
                                                    root_ / "output.txt");
    ASSERT_TRUE(test::FrameClient::ConnectWithin(CommandPort(), 60s)) << Log() << Output();
  }
  // The codes of the answers to requests sent a few at a time, as an access server passing
  // on many devices' tries does (each batch answered, or waited for 20 s).
  std::map<uint8_t, int> Answers(TUdpSocket& socket, const std::vector<std::string>& requests) {
    std::map<uint8_t, int> codes;
    const TUdpEndpoint server = ResolveUdpEndpoint("127.0.0.1", TestPort(1812));
    constexpr size_t kAtOnce = 50;
    for (size_t first = 0; first < requests.size(); first += kAtOnce) {
      const size_t n = std::min(kAtOnce, requests.size() - first);
      for (size_t i = 0; i < n; ++i) socket.SendTo(server, requests[first + i]);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (size_t got = 0; got < n; ++got) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        uint8_t buffer[4096];
        auto d = left.count() > 0 ? socket.ReceiveWithin(buffer, sizeof buffer, left)
                                  : std::optional<TUdpSocket::TDatagram>();
        if (!d) break;
        ++codes[buffer[0]];
      }
    }
    return codes;
  }

  std::unique_ptr<test::ServerProcess> server_;
  std::string nas_;
  test::TempDir dir_;
};

// A MAC of its own for the n-th device.
std::string GuessDevice(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "02-00-00-%02X-%02X-%02X", (n >> 16) & 0xFF, (n >> 8) & 0xFF,
                n & 0xFF);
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

  // Another location, or another Acct-Session-Id, does not reach this session (a session
  // of its own location that is not open here is answered, and ended there).
  EXPECT_FALSE(Has(Accounting("demo2026", "Interim-Update", "A-1", "", "OTHERNAS"), "Received"));
  EXPECT_TRUE(Has(Accounting("demo2026", "Interim-Update", "A-2"), "Accounting-Response"));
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
  // So are Start and Interim-Update for it, which also ask the access server to end it.
  EXPECT_TRUE(Has(Accounting("demo2026", "Interim-Update", "A-1"), "Accounting-Response"));
  EXPECT_EQ(OpenSessions("demo2026"), "0");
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

// A hotspot customer guessing another's password through the access server names a new
// device (MAC) for every try. Once the login has failed from everywhere, every device that
// has not passed it is refused, the right password too; her own device logs in.
TEST_F(RadiusDecisionsTest, GuessesFromEverNewDevicesAreHeldBackWhileHerOwnDeviceLogsIn) {
  // The access server signs its requests (Message-Authenticator), as it does the guesses.
  const std::string signed_ = "Message-Authenticator = 0x00\n";
  std::string out = Access("timeuser", "User-Password = \"TimePass\"", "G-1", signed_);
  ASSERT_TRUE(Has(out, "Access-Accept")) << out << Log();
  ASSERT_TRUE(Has(Accounting("timeuser", "Stop", "G-1"), "Accounting-Response"));
  const size_t logBefore = Log().size();

  TUdpSocket nas = TUdpSocket::Bind("127.0.0.1", 0);
  std::vector<std::string> guesses;
  for (int i = 0; i < 300; ++i)
    guesses.push_back(AccessBytes(static_cast<uint8_t>(i), "timeuser", "guess" + std::to_string(i),
                                  "G-2", GuessDevice(i), true));
  std::map<uint8_t, int> answers = Answers(nas, guesses);
  EXPECT_EQ(answers[kAccessReject], 300) << Log();
  EXPECT_EQ(answers[kAccessAccept], 0);

  // The right password from one more new device: refused like a guess.
  EXPECT_EQ(
      Exchange(nas, 1812, AccessBytes(1, "timeuser", "TimePass", "G-3", GuessDevice(1000), true)),
      kAccessReject);
  EXPECT_EQ(OpenSessions("timeuser"), "0");
  // From her own device it logs in.
  out = Access("timeuser", "User-Password = \"TimePass\"", "G-4", signed_);
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_EQ(OpenSessions("timeuser"), "1");

  // An unknown login and a wrong password get one text.
  auto replyMessage = [](const std::string& output) {
    const size_t p = output.find("Reply-Message = ");
    return p == std::string::npos ? std::string() : output.substr(p, output.find('\n', p) - p);
  };
  const std::string unknown =
      replyMessage(Access("nobody-here", "User-Password = \"x\"", "G-5", signed_));
  const std::string wrong =
      replyMessage(Access("flatuser", "User-Password = \"x\"", "G-6", signed_));
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(unknown, wrong);
  EXPECT_LT(Log().size() - logBefore, 20u * 1024) << Log();
}

// A stranger without the shared secret sends Access-Requests from the access server's
// address with her device's MAC: they are refused, and never block her device.
TEST_F(RadiusDecisionsTest, AWrongSecretFloodDoesNotBlockHerDevice) {
  std::string out = Access("timeuser", "User-Password = \"TimePass\"", "W-1");
  ASSERT_TRUE(Has(out, "Access-Accept")) << out << Log();
  ASSERT_TRUE(Has(Accounting("timeuser", "Stop", "W-1"), "Accounting-Response"));
  TUdpSocket stranger = TUdpSocket::Bind("127.0.0.1", 0);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(Exchange(stranger, 1812,
                       AccessBytes(static_cast<uint8_t>(i), "timeuser", "guess" + std::to_string(i),
                                   "W-2", "AA-BB-CC-00-11-22", false, "", "not-the-secret")),
              kAccessReject)
        << i;
  out = Access("timeuser", "User-Password = \"TimePass\"", "W-3");
  EXPECT_TRUE(Has(out, "Access-Accept")) << out << Log();
  EXPECT_EQ(OpenSessions("timeuser"), "1");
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

// A captured Interim-Update replayed from another address, again and again: it is answered,
// but the session goes idle all the same once its access server has gone quiet, and is
// charged no more. The idle check's minute is two seconds here, so a remote session ends
// after twelve quiet seconds; the charging pass runs every 300 ms.
TEST_F(RadiusDecisionsTest, AReplayedInterimUpdateNeitherKeepsTheSessionNorChargesIt) {
  Restart({{"QW_TEST_IDLE_MINUTE_MS", "2000"}, {"QW_TEST_CHARGING_INTERVAL_MS", "300"}});
  AddUser("postpaid", "PostPass", "NavigationMode=0, Balance=100");
  Sql("Update Rates Set HourlyCost=360, ConnectionCharge=0, TypeBySteps=0");  // 0.10 a second
  TUdpSocket nas = TUdpSocket::Bind("127.0.0.1", 0);
  ASSERT_EQ(Exchange(nas, 1812, AccessBytes(1, "postpaid", "PostPass", "R-1", "aa-02", true)),
            kAccessAccept)
      << Log();
  // The access server's Interim-Updates, one a second for longer than the idle limit: the
  // session stays open, and is charged.
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  std::string last;
  for (uint32_t k = 1; k <= 16; ++k) {
    last = AccountingBytes(static_cast<uint8_t>(k), "postpaid", 3, "R-1", k, t + k, 1000 * k);
    ASSERT_EQ(Exchange(nas, 1813, last), kAccountingResponse) << k << Log();
    std::this_thread::sleep_for(1s);  // the access server's pace
  }
  ASSERT_EQ(OpenSessions("postpaid"), "1") << Log();
  EXPECT_LT(std::stod(Sql("Select Balance From Users Where Login='postpaid'")), 100.0);

  // Its last one, replayed every second from elsewhere: answered, and the session ends.
  TUdpSocket other = TUdpSocket::Bind("127.0.0.2", 0);
  bool closed = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !closed && std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(Exchange(other, 1813, last), kAccountingResponse);
    closed = OpenSessions("postpaid") == "0";
    if (!closed) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(closed) << "the replays kept the session open";
  const std::string balance = Sql("Select Balance From Users Where Login='postpaid'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exchange(other, 1813, last), kAccountingResponse);
    std::this_thread::sleep_for(500ms);  // several charging passes
  }
  EXPECT_EQ(Sql("Select Balance From Users Where Login='postpaid'"), balance);
}

// The server restarted, and its start closed the sessions it had open: the access server's
// next Interim-Update is answered, and the access server is told to end that session (a
// Disconnect-Request to the address the accounting came from, on UDP 3799), once per
// interval, logged once.
TEST_F(RadiusDecisionsTest, AccountingOfASessionClosedByARestartEndsItAtTheAccessServer) {
  // The access server on a loopback address of its own, listening on 3799.
  std::optional<TUdpSocket> disconnects;
  std::string address;
  std::random_device seed;
  for (int attempt = 0; attempt < 50 && !disconnects; ++attempt) {
    address = "127.77." + std::to_string(seed() % 250 + 1) + "." + std::to_string(seed() % 250 + 1);
    try {
      disconnects.emplace(TUdpSocket::Bind(address, 3799));
    } catch (const std::system_error&) {
      // taken by a test beside this one: draw another
    }
  }
  ASSERT_TRUE(disconnects);
  TUdpSocket nas = TUdpSocket::Bind(address, 0);
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(Exchange(nas, 1812, AccessBytes(1, "demo2026", "demo26", "X-1", "aa-03", true)),
            kAccessAccept)
      << Log();
  ASSERT_EQ(Exchange(nas, 1813, AccountingBytes(2, "demo2026", 1, "X-1", 0, t)),
            kAccountingResponse);
  Restart();
  EXPECT_EQ(OpenSessions("demo2026"), "0");

  EXPECT_EQ(ExchangeRetrying(nas, 1813, AccountingBytes(3, "demo2026", 3, "X-1", 60, t + 60, 500)),
            kAccountingResponse)
      << Log();
  uint8_t buffer[4096];
  auto d = disconnects->ReceiveWithin(buffer, sizeof buffer, 10s);
  ASSERT_TRUE(d) << "no Disconnect-Request\n" << Log();
  ASSERT_EQ(CheckRadiusDatagram(buffer, d->Size), TRadiusMalformed::kNone);
  TRadiusPacket end = TRadiusPacket::CreateReceived({}, buffer, d->Size);
  EXPECT_EQ(end.GetCode(), kDisconnectRequest);
  EXPECT_EQ(end.StringAttribute(kUserName), "demo2026");
  EXPECT_EQ(end.StringAttribute(kAcctSessionId), "X-1");
  TRadiusSecret secret(kRadiusSecret);
  EXPECT_EQ(RadiusAuthenticatorOver(end.Bytes(), {}, secret), end.GetAuthenticator());
  EXPECT_TRUE(end.CheckMessageAuthenticator({}, secret));

  // The next one is answered too, without a second request within the interval.
  EXPECT_EQ(Exchange(nas, 1813, AccountingBytes(4, "demo2026", 3, "X-1", 120, t + 120, 900)),
            kAccountingResponse);
  EXPECT_FALSE(disconnects->ReceiveWithin(buffer, sizeof buffer, 1s));
  EXPECT_EQ(test::Occurrences(Log(), "which is not open here"), 1u) << Log();
  EXPECT_EQ(OpenSessions("demo2026"), "0");
}

// Accounting-Requests signed with another secret, each from a sender of its own (as spoofed
// ones are): the log tells a few senders and counts the rest in one line.
TEST_F(RadiusDecisionsTest, AFloodFromEverNewSendersLeavesAFewLinesInTheLog) {
  const size_t logBefore = Log().size();
  const TUdpEndpoint acct = ResolveUdpEndpoint("127.0.0.1", TestPort(1813));
  const std::string forged = AccountingBytes(1, "demo2026", 3, "S-1", 60, 0, 0, "not-the-secret");
  constexpr int kSenders = 2000;
  for (int i = 0; i < kSenders; ++i) {
    TUdpSocket sender =
        TUdpSocket::Bind("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 0);
    sender.SendTo(acct, forged);
  }
  // The server has read the flood once a request of the access server's own is answered.
  TUdpSocket nas = TUdpSocket::Bind("127.0.0.1", 0);
  EXPECT_EQ(ExchangeRetrying(nas, 1813, AccountingBytes(2, "demo2026", 7, "S-2", 0, 0)),
            kAccountingResponse);
  const std::string log = Log().substr(logBefore);
  EXPECT_LT(log.size(), 4u * 1024) << log.substr(0, 4000);
  EXPECT_GE(test::Occurrences(log, "dropped (accounting authenticator"), 1u) << log;
  // Stopping writes the count of the rest.
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForExit(60s).has_value());
  server_.reset();
  EXPECT_NE(Log().find("requests dropped (accounting authenticator does not match the shared "
                       "secret): "),
            std::string::npos)
      << Log().substr(logBefore);
}

// The error log moves aside at the size its settings give, keeping as many old files.
TEST_F(RadiusDecisionsTest, TheErrorLogMovesAsideAtTheSizeItsSettingsGive) {
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForExit(60s).has_value());
  std::ofstream(Data("QuaywiseServer.ini"), std::ios::binary | std::ios::app)
      << "ErrorLogMaxBytes=4096\r\nErrorLogOldFiles=1\r\n";
  std::string old;
  while (old.size() < 4000) old += "\"01/01/2026 9:00:00\",\"an old line\",\"0\"\r\n";
  std::ofstream(Data(kErrorLogName), std::ios::binary | std::ios::trunc) << old;
  std::ofstream(Data(OldErrorLogName(1)), std::ios::binary) << "older\r\n";
  server_ = Start();
  ASSERT_TRUE(test::FrameClient::ConnectWithin(CommandPort(), 60s)) << Log();
  // A few lines of drops, from senders of their own.
  const TUdpEndpoint acct = ResolveUdpEndpoint("127.0.0.1", TestPort(1813));
  const std::string forged = AccountingBytes(1, "demo2026", 3, "S-1", 60, 0, 0, "not-the-secret");
  for (int i = 0; i < 5; ++i)
    TUdpSocket::Bind("127.2.0." + std::to_string(i + 1), 0).SendTo(acct, forged);
  TUdpSocket nas = TUdpSocket::Bind("127.0.0.1", 0);
  EXPECT_EQ(ExchangeRetrying(nas, 1813, AccountingBytes(2, "demo2026", 7, "S-2", 0, 0)),
            kAccountingResponse);
  EXPECT_EQ(test::ReadFile(Data(OldErrorLogName(1))), old);
  EXPECT_FALSE(std::filesystem::exists(Data(OldErrorLogName(2))));
  const std::string log = Log();
  EXPECT_LE(log.size(), 4096u);
  EXPECT_EQ(log.find("an old line"), std::string::npos);
  EXPECT_NE(log.find("dropped (accounting authenticator"), std::string::npos) << log;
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
