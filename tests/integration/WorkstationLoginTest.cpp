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
#include <vector>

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
  // A peer from a loopback address of its own.
  FrameClient From(const std::string& source) {
    return FrameClient::ConnectFrom(CommandPort(), source);
  }
  static std::string HelloBody(const std::string& host) {
    return "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
           "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE";
  }
  // Settings for the next start, after the database settings of the test's kind.
  void AddSettings(const std::string& lines) {
    const std::string path = Data("QuaywiseServer.ini");
    std::ofstream(path, std::ios::binary | std::ios::app) << lines;
  }
  std::string Balance(const std::string& id) {
    return Scalar("Select Balance From Users Where IDUser=" + id).AsString();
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

TEST_P(WorkstationLoginTest, AnotherAddressTakesNeitherTheWorkstationNorItsSession) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  FrameClient pc = From("127.0.0.5");
  Hello(pc, "PC-A");
  const std::string login = pc.Request(LoginBody("PC-A"), 30s);
  ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login;
  const std::string id = ValueOf(login, "IDUser");
  const std::string balance = Balance(id);
  const std::string password =
      Scalar("Select PasswordMD5 From Users Where IDUser=" + id).AsString();
  // What the stranger tries on the customer's session, once it claims the PC's name.
  const std::vector<std::string> onTheSession = {
      "TipoMessaggio=6\r\nIDUser=" + id + "\r\nValore=10000\r\nTipo=PAYPAL",
      "TipoMessaggio=46\r\nIDUser=" + id + "\r\nPassword=owned\r\nLanguage=1",
      "TipoMessaggio=12\r\nIDUser=" + id,
      "TipoMessaggio=11\r\nIDUser=" + id,
  };

  // While the PC is connected, its name is refused to another address.
  FrameClient stranger = From("127.0.0.66");
  EXPECT_EQ(stranger.Request(HelloBody("PC-A"), 30s), kRefused);
  stranger.Send("TipoMessaggio=23\r\nTipoClient=1\r\nHostName=PC-A");
  for (const std::string& request : onTheSession)
    EXPECT_EQ(stranger.Request(request), kRefused) << request;
  EXPECT_TRUE(pc.Request("TipoMessaggio=12\r\nIDUser=" + id).ends_with("Connesso=TRUE"));

  // Once the PC is gone the name may be taken, but never the session's requests.
  pc.Close();
  std::string taken;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        FrameClient again = From("127.0.0.66");
        taken = again.Request(HelloBody("PC-A"), 30s);
        if (taken.find("IDWorkstation=") == std::string::npos) return false;
        stranger = std::move(again);
        return true;
      },
      20s))
      << taken;
  for (const std::string& request : onTheSession)
    EXPECT_EQ(stranger.Request(request), kRefused) << request;
  EXPECT_EQ(Balance(id), balance);
  EXPECT_EQ(Scalar("Select PasswordMD5 From Users Where IDUser=" + id).AsString(), password);
  EXPECT_EQ(SessionRows(), (std::pair<std::string, std::string>{"1", "1"}));

  // The PC back at its own address, after the stranger left: the session is still its own.
  stranger.Close();
  std::string back;
  FrameClient home;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        home = From("127.0.0.5");
        back = home.Request(HelloBody("PC-A"), 30s);
        return back.find("IDWorkstation=") != std::string::npos;
      },
      20s))
      << back;
  EXPECT_TRUE(home.Request("TipoMessaggio=12\r\nIDUser=" + id).ends_with("Connesso=TRUE"));
  EXPECT_TRUE(home.Request("TipoMessaggio=11\r\nIDUser=" + id).starts_with("PostLogoutInfo="));
  Stop(*server);
  EXPECT_NE(Log().find("refused: the workstation PC-A is connected from 127.0.0.5"),
            std::string::npos)
      << Log();
}

TEST_P(WorkstationLoginTest, TheUserLookupGoesThroughTheLoginThrottle) {
  AddSettings("[Misc]\r\nLoginFailuresPerWorkstation=10\r\nLoginFailuresPerLogin=100\r\n");
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string right = "TipoMessaggio=19\r\nSmartCard=FALSE\r\nLogin=demo2026\r\nPassword=" +
                            ComputePasswordMD5("demo26");
  auto guess = [](int i) {
    return "TipoMessaggio=19\r\nSmartCard=FALSE\r\nLogin=demo2026\r\nPassword=" +
           ComputePasswordMD5("guess" + std::to_string(i));
  };

  // Wrong logins, then the lookup from the same address: refused like the login.
  FrameClient pc = From("127.0.0.7");
  Hello(pc, "PC-T1");
  for (int i = 0; i < 15; ++i) {
    const std::string wrong =
        "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-T1\r\nLogin=demo2026"
        "\r\nPassword=" +
        ComputePasswordMD5("wrong" + std::to_string(i));
    EXPECT_NE(pc.Request(wrong, 30s).find("ErrorMsg="), std::string::npos) << i;
  }
  EXPECT_NE(pc.Request(LoginBody("PC-T1"), 30s).find("ErrorMsg="), std::string::npos);
  std::string looked = pc.Request(right);
  EXPECT_TRUE(looked.starts_with("ErrorMsg=")) << looked;
  EXPECT_EQ(looked.find("Balance="), std::string::npos) << looked;

  // Guesses through the lookup alone are counted as well.
  FrameClient guesser = From("127.0.0.8");
  Hello(guesser, "PC-T2");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(guesser.Request(guess(i)).starts_with("ErrorMsg="));
  looked = guesser.Request(right);
  EXPECT_EQ(looked.find("Balance="), std::string::npos) << looked;

  // An address that has not guessed is answered.
  FrameClient honest = From("127.0.0.9");
  Hello(honest, "PC-T3");
  looked = honest.Request(right);
  EXPECT_FALSE(ValueOf(looked, "IDUser").empty()) << looked;
  EXPECT_FALSE(ValueOf(looked, "Balance").empty()) << looked;
  Stop(*server);
}

TEST_P(WorkstationLoginTest, CodeAndSmsLimitsCountThePeersAddressWhateverNameItTakes) {
  AddSettings(
      "[Misc]\r\nLoginFailuresPerWorkstation=3\r\n"
      "[SMSAuthentication]\r\nAvailableSMS=50\r\nSmsPerRequesterPerHour=2\r\n");
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  auto registration = [](int i) {
    return "TipoMessaggio=24\r\nMobilePhone=33312345" + std::to_string(10 + i) +
           "\r\nCodiceRicarica=GUESS" + std::to_string(i) + "\r\nName=A\r\nLastName=B";
  };
  FrameClient first = From("127.0.0.20");
  Hello(first, "PC-R1");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(first.Request(registration(i), 30s).starts_with("ErrorMsg=")) << i;
  // A fresh name from the same address is still blocked.
  FrameClient renamed = From("127.0.0.20");
  Hello(renamed, "PC-R2");
  EXPECT_TRUE(renamed.Request(registration(3), 30s).starts_with("ErrorMsg="));

  // SMS: two an hour from one address, under any name.
  auto sms = [](int i) {
    return "TipoMessaggio=26\r\nMobilePhone=3339876" + std::to_string(100 + i) +
           "\r\nTesto=hello\r\nMittente=Shop";
  };
  FrameClient texter = From("127.0.0.21");
  Hello(texter, "PC-S1");
  for (int i = 0; i < 2; ++i) texter.Request(sms(i), 30s);
  FrameClient texterRenamed = From("127.0.0.21");
  Hello(texterRenamed, "PC-S2");
  texterRenamed.Request(sms(2), 30s);
  Stop(*server);
  const std::string log = Log();
  EXPECT_NE(log.find("too many failed codes for user 0 from peer:127.0.0.20"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SmsPerRequesterPerHour), last from peer:127.0.0.21"), std::string::npos)
      << log;
}

TEST_P(WorkstationLoginTest, OrdersAreBoundedPerWorkstationAndPerAddress) {
  AddSettings("[CommandServer]\r\nOrdersPerWorkstationPerHour=3\r\nOrdersPerAddressPerHour=5\r\n");
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string order = "TipoMessaggio=16\r\nHostName=x\r\nNote=n\r\nProducts=0";
  FrameClient a = From("127.0.0.30");
  Hello(a, "PC-O1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Request(order), "OK") << i;
  EXPECT_TRUE(a.Request(order).starts_with("ErrorMsg=")) << "workstation over its quota";
  FrameClient b = From("127.0.0.30");
  Hello(b, "PC-O2");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(b.Request(order), "OK") << i;
  EXPECT_TRUE(b.Request(order).starts_with("ErrorMsg=")) << "address over its quota";
  FrameClient c = From("127.0.0.31");
  Hello(c, "PC-O3");
  EXPECT_EQ(c.Request(order), "OK");
  Stop(*server);
  EXPECT_EQ(Scalar("Select Count(*) From Orders").AsString(), "6");
  EXPECT_NE(Log().find("orders an hour from that workstation (OrdersPerWorkstationPerHour)"),
            std::string::npos)
      << Log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkstationLoginTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == kDbMySql ? "MariaDB" : "SQLite");
                         });

}  // namespace
}  // namespace qw
