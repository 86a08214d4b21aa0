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
#include "support/ServerOnBothKinds.h"
#include "support/ServerProcess.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

using test::kRefused;

using test::ValueOf;

class WorkstationLoginTest : public test::ServerOnBothKindsTest {
 protected:
  WorkstationLoginTest() : ServerOnBothKindsTest("qwlogin_") {}

  // The sessions the server wrote: (all, still open).
  std::pair<std::string, std::string> SessionRows() {
    TDbResult r = Connection()->Query(
        "Select Count(*), Sum(Case When OpenedSession=1 Then 1 Else 0 End) From Sessions");
    return {r.rows.at(0).at(0).AsString(), r.rows.at(0).at(1).AsString()};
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
