// The real server on both database kinds, spoken to as the workstation client does: hello,
// login of the seeded demo customer, credit request, logout; and what another workstation
// may not do with that session.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

const std::string kRefused = "ErrorMsg=Error in command executing !";

std::string Var(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::string ValueOf(const std::string& reply, const std::string& name) {
  return TEnStringList(reply).Values(name);
}

class WorkstationLoginTest : public test::ServerFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    PrepareInstalledDataFolder();
    std::filesystem::copy(test::SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    if (GetParam() != kDbMySql) return;
    if (Var("QW_MYSQL_PORT").empty()) {
      if (!Var("QW_REQUIRE_MYSQL").empty()) FAIL() << "QW_MYSQL_PORT is not set";
      GTEST_SKIP() << "QW_MYSQL_PORT is not set (scripts/test.sh starts the server)";
    }
    database_ = "qwlogin_" + std::to_string(::getpid());
    std::ofstream ini(Data("QuaywiseServer.ini"), std::ios::binary);
    ini << "[DB]\r\nDBType=2\r\nServerNameMySql=" << Var("QW_MYSQL_HOST")
        << "\r\nPortMySql=" << Var("QW_MYSQL_PORT") << "\r\nUserNameMySql=" << Var("QW_MYSQL_USER")
        << "\r\nPasswordMySql=" << Var("QW_MYSQL_PASSWORD") << "\r\nNomeDBMySql=" << database_
        << "\r\n";
  }
  void TearDown() override {
    if (database_.empty()) return;
    try {
      Admin()->Execute("DROP DATABASE IF EXISTS `" + database_ + "`");
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<TOdbcConnection> Admin() {
    return std::make_unique<TOdbcConnection>(
        kDbMySql,
        std::string("Driver={") + kMySqlDriver + "};Server=" + Var("QW_MYSQL_HOST") +
            ";Port=" + Var("QW_MYSQL_PORT") + ";Uid=" + Var("QW_MYSQL_USER") + ";",
        Var("QW_MYSQL_PASSWORD"), 5);
  }
  // The sessions the server wrote: (all, still open).
  std::pair<std::string, std::string> SessionRows() {
    const std::string sql =
        "Select Count(*), Sum(Case When OpenedSession=1 Then 1 Else 0 End) From ";
    if (GetParam() == kDbMySql) {
      TDbResult r = Admin()->Query(sql + "`" + database_ + "`.Sessions");
      return {r.rows.at(0).at(0).AsString(), r.rows.at(0).at(1).AsString()};
    }
    std::string file = Data("Torvanelle Quaywise Access DB/Sessions.db");
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::pair<std::string, std::string> out;
    if (sqlite3_prepare_v2(db, (sql + "Sessions").c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
      };
      out = {text(0), text(1)};
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  FrameClient Connect(test::ServerProcess& server) {
    auto c = FrameClient::ConnectWithin(CommandPort(), 60s);
    if (!c)
      ADD_FAILURE() << "no listener on the command port; running=" << server.Running() << "\n"
                    << Log() << Output();
    return c ? std::move(*c) : FrameClient();
  }
  // A workstation client that said hello; its IDWorkstation.
  std::string Hello(FrameClient& c, const std::string& host) {
    std::string reply = c.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
                                  "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE");
    EXPECT_EQ(reply.find("ErrorMsg="), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nKIOSK=FALSE\r\nINFOFLAGS=1"), std::string::npos) << reply;
    return ValueOf(reply, "IDWorkstation");
  }
  static std::string LoginBody(const std::string& host, const std::string& extra = "") {
    return "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=" + host +
           "\r\nIP=10.0.0.21\r\nLogin=demo2026\r\nPassword=" + ComputePasswordMD5("demo26") + extra;
  }
  void Stop(test::ServerProcess& server) {
    server.Signal(SIGTERM);
    auto status = server.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
  }

  std::string database_;
};

TEST_P(WorkstationLoginTest, TheDemoCustomerLogsInAsksForCreditAndLogsOut) {
  auto server = Start();
  FrameClient pc = Connect(*server);
  ASSERT_TRUE(pc.Valid());
  const std::string workstation = Hello(pc, "PC-01");
  EXPECT_FALSE(workstation.empty());

  std::string login = pc.Request(LoginBody("PC-01"), 30s);
  ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login << Log();
  const std::string id = ValueOf(login, "IDUser");
  EXPECT_EQ(ValueOf(login, "Name"), "Demo");
  EXPECT_EQ(ValueOf(login, "ConncectionType"), "0");
  EXPECT_FALSE(ValueOf(login, "IDSession").empty()) << login;
  EXPECT_NE(login.find("\r\n\r\nIDSession="), std::string::npos);

  std::string status = pc.Request("TipoMessaggio=12\r\nIDUser=" + id);
  EXPECT_TRUE(status.ends_with("\r\nConnesso=TRUE")) << status;
  EXPECT_FALSE(ValueOf(status, "CreditoCorrente").empty()) << status;

  // A second login of the same customer on the same workstation is refused.
  std::string again = pc.Request(LoginBody("PC-01"), 30s);
  EXPECT_NE(again.find("ErrorMsg="), std::string::npos) << again;

  std::string logout =
      pc.Request("TipoMessaggio=11\r\nIDUser=" + id + "\r\nClearChoiceDriveUser=2");
  EXPECT_TRUE(logout.starts_with("PostLogoutInfo=")) << logout;
  EXPECT_TRUE(logout.ends_with("\r\nInfoFlags=1")) << logout;

  // The session is closed: the account can log in again, and the drive choice stayed.
  std::string relogin = pc.Request(LoginBody("PC-01"), 30s);
  ASSERT_EQ(relogin.find("ErrorMsg="), std::string::npos) << relogin;
  EXPECT_EQ(ValueOf(relogin, "ClearChoiceDriveUser"), "2");
  EXPECT_NE(ValueOf(relogin, "IDSession"), ValueOf(login, "IDSession"));

  // One session closed, one open: in the database the server was told to use.
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"2", "1"}));
  EXPECT_EQ(Log().find(ComputePasswordMD5("demo26")), std::string::npos);
  EXPECT_EQ(Log().find("demo26"), std::string::npos);
  Stop(*server);
}

TEST_P(WorkstationLoginTest, AnotherWorkstationCannotActOnTheSessionNorOpenItTwice) {
  auto server = Start();
  FrameClient a = Connect(*server);
  FrameClient b = Connect(*server);
  ASSERT_TRUE(a.Valid() && b.Valid());
  Hello(a, "PC-A");
  Hello(b, "PC-B");

  // Both workstations log the same customer in at once: one session opens.
  a.Send(LoginBody("PC-A"));
  b.Send(LoginBody("PC-B"));
  auto ra = a.Receive(30s), rb = b.Receive(30s);
  ASSERT_TRUE(ra && rb);
  const bool aWon = ra->find("IDSession=") != std::string::npos;
  const bool bWon = rb->find("IDSession=") != std::string::npos;
  ASSERT_NE(aWon, bWon) << *ra << "\n----\n" << *rb;
  FrameClient& holder = aWon ? a : b;
  FrameClient& other = aWon ? b : a;
  const std::string id = ValueOf(aWon ? *ra : *rb, "IDUser");

  EXPECT_EQ(other.Request("TipoMessaggio=12\r\nIDUser=" + id), kRefused);
  EXPECT_EQ(other.Request("TipoMessaggio=11\r\nIDUser=" + id + "\r\nTermsOfUseAccepted=TRUE"),
            kRefused);
  // The road by id alone, as a console's temporary user, without the console's order.
  std::string bypass = other.Request(
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=" + std::string(aWon ? "PC-B" : "PC-A") +
      "\r\nIP=10.0.0.22" + "\r\nUserType=2\r\nForcedLogin=TRUE\r\nIDUser=" + id);
  EXPECT_NE(bypass.find("ErrorMsg="), std::string::npos) << bypass;
  EXPECT_EQ(bypass.find("IDSession="), std::string::npos) << bypass;

  // The session is untouched and still the holder's.
  std::string status = holder.Request("TipoMessaggio=12\r\nIDUser=" + id);
  EXPECT_TRUE(status.ends_with("Connesso=TRUE")) << status;
  std::string logout = holder.Request("TipoMessaggio=11\r\nIDUser=" + id);
  EXPECT_TRUE(logout.starts_with("PostLogoutInfo=")) << logout;
  Stop(*server);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkstationLoginTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == kDbMySql ? "MariaDB" : "SQLite");
                         });

}  // namespace
}  // namespace qw
