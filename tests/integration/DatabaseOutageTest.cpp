// The real server on a MariaDB server of the test's own, which goes away under it and comes
// back: the requests that meet the outage fail without a reply that says success, the
// server reconnects by itself, workstation and RADIUS logins work again soon after, and
// the session that ran through the outage is charged for all of it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "datastore/OdbcConnection.h"
#include "datastore/SeedData.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/Occurrences.h"
#include "support/PrivateMariaDb.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FrameClient;

constexpr const char* kRadiusSecret = "s3cretForTests";
constexpr const char* kDatabase = "qwoutage";
constexpr const char* kLost = "Connection to the database lost : ";
constexpr const char* kRestored = "Connection to the database restored after ";
// 360.00 an hour: 0.10 a second.
const Money kPerSecond = Money::FromCents(10);

class DatabaseOutageTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    QW_REQUIRE_MARIADB(mariadb_);
    PrepareInstalledDataFolder();
    std::filesystem::copy(test::SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    const test::MariaDbServer& db = mariadb_.Server();
    std::ofstream ini(Data("QuaywiseServer.ini"), std::ios::binary);
    ini << "[Misc]\r\nRadiusServerEnabled=1\r\nRadiusSharedSecret=" << kRadiusSecret
        << "\r\nDisconnectMinutes=7\r\n[DB]\r\nDBType=2\r\nServerNameMySql=" << db.host
        << "\r\nPortMySql=" << db.port << "\r\nUserNameMySql=" << db.user
        << "\r\nPasswordMySql=" << db.password << "\r\nNomeDBMySql=" << kDatabase << "\r\n";
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_TRUE(server_->WaitForExit(60s).has_value()) << "the server did not stop";
  }

  void StartServer() {
    auto env = Env();
    env["QW_TEST_CHARGING_INTERVAL_MS"] = "1000";
    server_ = std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env,
                                                    root_ / "output.txt");
    pc_ = Connect(*server_);
  }

  // The server's database as another program sees it.
  std::unique_ptr<TOdbcConnection> Database() {
    return std::make_unique<TOdbcConnection>(
        kDbMySql, mariadb_.Server().ConnectionString(kDatabase), mariadb_.Server().password, 5);
  }
  TDbValue Scalar(const std::string& sql) {
    TDbResult r = Database()->Query(sql);
    return r.rows.empty() ? TDbValue() : r.rows.at(0).at(0);
  }
  // Prepaid customers copied from the demo customer, with 100.00 each, at 360.00 an hour.
  void PrepareCustomers(const std::vector<std::string>& logins) {
    auto c = Database();
    c->Execute("UPDATE Rates Set HourlyCost=360, ConnectionCharge=0, TypeBySteps=0");
    c->Execute(std::string("UPDATE Users Set Balance=100, NavigationMode=1 Where Login='") +
               kDemoLogin + "'");
    for (const std::string& login : logins) {
      c->Execute("CREATE TEMPORARY TABLE t AS SELECT * FROM Users WHERE Login='" +
                 std::string(kDemoLogin) + "'");
      c->Execute("UPDATE t Set IDUser=0, Login='" + login + "', Logged=0");
      c->Execute("INSERT INTO Users SELECT * FROM t");
      c->Execute("DROP TEMPORARY TABLE t");
    }
  }

  std::string RadiusAccess(const std::string& login, const std::string& session) {
    if (nas_.empty()) nas_ = Scalar("Select NASIdentifier From Locations").AsString();
    const std::string& nas = nas_;
    std::string file =
        test::PutFile(dir_, "request.txt",
                      "User-Name = \"" + login + "\"\nUser-Password = \"" + kDemoPassword +
                          "\"\nNAS-Identifier = \"" + nas + "\"\nAcct-Session-Id = \"" + session +
                          "\"\nFramed-IP-Address = 10.5.0.20\n"
                          "Calling-Station-Id = \"aa:bb:cc:00:11:22\"\n");
    ProcessResult r =
        RunProcess({"radclient", "-x", "-r", "1", "-t", "3", "-f", file,
                    "127.0.0.1:" + std::to_string(TestPort(1812)), "auth", kRadiusSecret});
    EXPECT_TRUE(r.started) << r.error;
    return r.output;
  }
  // A workstation's hello and login of the customer, on a connection of their own: the
  // login's reply, or the hello's when that failed; empty when no answer came.
  std::string WorkstationLogin(const std::string& login) {
    auto pc = FrameClient::ConnectWithin(CommandPort(), 10s);
    if (!pc) return "";
    pc->Send(
        "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-01\r\nWINDOWS=FALSE\r\nVersione=450"
        "\r\nPOSTLOGIN=FALSE");
    std::optional<std::string> hello = pc->Receive(10s);
    if (!hello || Has(*hello, "ErrorMsg=")) return hello.value_or("");
    pc->Send("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-01\r\nIP=10.0.0.21\r\nLogin=" +
             login + "\r\nPassword=" + ComputePasswordMD5(kDemoPassword));
    return pc->Receive(30s).value_or("");
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // Waits for the condition, at most the limit.
  static bool Within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  test::PrivateMariaDb mariadb_;
  std::unique_ptr<test::ServerProcess> server_;
  FrameClient pc_;  // the first connection, which waited for the start
  test::TempDir dir_;
  std::string nas_;  // the seeded location's, read while the database is there
};

TEST_F(DatabaseOutageTest, TheServerReconnectsAndChargesTheOutage) {
  StartServer();
  ASSERT_TRUE(pc_.Valid());
  PrepareCustomers({"desk01", "wifi02"});

  // A hotspot customer of the remote location logs in by RADIUS and is charged.
  const auto loginStarted = Clock::now();
  std::string out = RadiusAccess(kDemoLogin, "OUT-1");
  ASSERT_TRUE(Has(out, "Access-Accept")) << out << Log();
  const std::string session =
      Scalar(std::string("Select s.IDSession From Sessions s, Users u Where s.IDUser=u.IDUser And "
                         "s.OpenedSession=1 And u.Login='") +
             kDemoLogin + "'")
          .AsString();
  ASSERT_FALSE(session.empty());
  auto cost = [&] {
    return Scalar("Select Cost From Sessions Where IDSession=" + session).AsMoney();
  };
  ASSERT_TRUE(Within(30s, [&] { return cost() > Money(); })) << Log();

  // The database goes away; the charging pass meets it within a second or two.
  mariadb_.Stop();
  const auto outageStarted = Clock::now();
  ASSERT_TRUE(Within(30s, [&] { return Has(Log(), kLost); })) << Log();

  // Requests that meet the outage fail: no reply says they succeeded.
  std::string refused = WorkstationLogin("desk01");
  EXPECT_TRUE(refused.empty() || Has(refused, "ErrorMsg=")) << refused;
  EXPECT_EQ(test::ValueOf(refused, "IDSession"), "");
  EXPECT_FALSE(Has(RadiusAccess("wifi02", "OUT-2"), "Access-Accept"));

  // Some seconds of outage, then the database is back.
  std::this_thread::sleep_for(std::chrono::seconds(5) - (Clock::now() - outageStarted));
  ASSERT_TRUE(mariadb_.Start()) << mariadb_.Unavailable();
  const auto returned = Clock::now();

  // Within 30 s of its return a workstation login and a RADIUS login succeed.
  std::string login;
  EXPECT_TRUE(Within(30s,
                     [&] {
                       login = WorkstationLogin("desk01");
                       return !login.empty() && !Has(login, "ErrorMsg=");
                     }))
      << login << Log();
  EXPECT_NE(test::ValueOf(login, "IDSession"), "");
  EXPECT_LT(Clock::now() - returned, 30s);
  std::string radius;
  EXPECT_TRUE(Within(30s,
                     [&] {
                       radius = RadiusAccess("wifi02", "OUT-3");
                       return Has(radius, "Access-Accept");
                     }))
      << radius << Log();
  EXPECT_LT(Clock::now() - returned, 30s);

  // The session that ran through the outage is charged from its last charge: its cost
  // reaches the time up to the database's return, and the books agree.
  const auto upToReturn = std::chrono::duration<double>(returned - loginStarted).count();
  const Money covered = kPerSecond.Scaled(upToReturn);
  EXPECT_TRUE(Within(30s, [&] { return cost() >= covered; }))
      << "cost " << cost().ToFixed4() << " below " << covered.ToFixed4() << "\n"
      << Log();
  // Both in one statement: the passes go on meanwhile, each writing both in one transaction.
  TDbResult books = Database()->Query(
      "Select u.Balance, s.Cost From Users u, Sessions s Where s.IDUser=u.IDUser And "
      "s.IDSession=" +
      session);
  ASSERT_EQ(books.rows.size(), 1u);
  const Money balance = books.rows[0][0].AsMoney();
  const Money charged = books.rows[0][1].AsMoney();
  EXPECT_EQ(balance + charged, Money::FromCents(10000));
  const auto sinceLogin = std::chrono::duration<double>(Clock::now() - loginStarted).count();
  EXPECT_LE(charged, kPerSecond.Scaled(sinceLogin + 2)) << charged.ToFixed4();

  // The outage is logged once, and its end once.
  EXPECT_EQ(test::Occurrences(Log(), kLost), 1u) << Log();
  EXPECT_EQ(test::Occurrences(Log(), kRestored), 1u) << Log();
}

}  // namespace
}  // namespace qw
