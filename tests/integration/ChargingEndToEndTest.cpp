// The real server on both database kinds with its charging pass shortened: a customer's
// small credit runs out, the workstation is told and the books are right; and a server
// killed mid-session leaves the session row holding what was paid, closed at the restart.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "datastore/OdbcConnection.h"
#include "datastore/SeedData.h"
#include "datastore/SqliteConnection.h"
#include "datastore/dmDBCommon.h"
#include "support/FrameClient.h"
#include "support/ServerOnBothKinds.h"
#include "support/ServerProcess.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

using test::ValueOf;

class ChargingEndToEndTest : public test::ServerOnBothKindsTest {
 protected:
  ChargingEndToEndTest() : ServerOnBothKindsTest("qwcharge_") {}

  Money Balance() {
    return Scalar("Select Balance From Users Where Login='" + std::string(kDemoLogin) + "'")
        .AsMoney();
  }
  Money SessionCost(const std::string& idSession) {
    return Scalar("Select Cost From Sessions Where IDSession=" + idSession).AsMoney();
  }
  bool SessionOpen(const std::string& idSession) {
    TDbValue v = Scalar("Select OpenedSession From Sessions Where IDSession=" + idSession);
    return !v.IsNull() && v.AsBoolean();
  }

  std::unique_ptr<test::ServerProcess> StartCharging() {
    auto env = Env();
    env["QW_TEST_CHARGING_INTERVAL_MS"] = "300";
    return std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env,
                                                 root_ / "output.txt");
  }
  // The workstation's hello. Its reply also says that the start is over: the engine thread
  // answers only after the start sequence, the clean-up of stale sessions included.
  static void Hello(FrameClient& pc) {
    std::string hello = pc.Request(
        "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-01\r\nWINDOWS=FALSE\r\nVersione=450"
        "\r\nPOSTLOGIN=FALSE");
    EXPECT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
  }
  // The demo customer with that credit, at 360.00 an hour (0.10 a second), logged in at a
  // workstation; the login reply.
  std::string LogInWithCredit(FrameClient& pc, const std::string& credit) {
    auto db = Connection();
    db->Execute("UPDATE Rates Set HourlyCost=360, ConnectionCharge=0, TypeBySteps=0");
    db->Execute("UPDATE Users Set Balance=" + credit + " Where Login='" + kDemoLogin + "'");
    db.reset();
    Hello(pc);
    return pc.Request(
        "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-01\r\nIP=10.0.0.21\r\nLogin=" +
            std::string(kDemoLogin) + "\r\nPassword=" + ComputePasswordMD5(kDemoPassword),
        30s);
  }
};

TEST_P(ChargingEndToEndTest, ASmallCreditRunsOutAndTheWorkstationIsTold) {
  auto server = StartCharging();
  FrameClient pc = Connect(*server);
  ASSERT_TRUE(pc.Valid());
  const std::string login = LogInWithCredit(pc, "0.5");
  ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login << Log();
  const std::string session = ValueOf(login, "IDSession");

  // About five seconds of credit: the pass ends the session and sends message 20.
  std::string closed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (closed.empty() && std::chrono::steady_clock::now() < deadline) {
    auto frame = pc.Receive(1s);
    if (frame && frame->starts_with("TipoMessaggio=20\r\n")) closed = *frame;
  }
  ASSERT_FALSE(closed.empty()) << Log();
  EXPECT_NE(closed.find("\r\nPostLogoutInfo="), std::string::npos) << closed;
  EXPECT_NE(closed.find("\r\nInfoFlags=1"), std::string::npos) << closed;

  // The whole credit went to the session, nothing more.
  EXPECT_EQ(Balance(), Money());
  EXPECT_EQ(SessionCost(session), Money::FromCents(50));
  EXPECT_FALSE(SessionOpen(session));
  // The workstation holds no session any more: it may not ask about the customer.
  EXPECT_EQ(pc.Request("TipoMessaggio=12\r\nIDUser=" + ValueOf(login, "IDUser")),
            "ErrorMsg=Error in command executing !");
  Stop(*server);
}

TEST_P(ChargingEndToEndTest, AServerKilledMidSessionLosesNoMoney) {
  auto server = StartCharging();
  std::string session;
  {
    FrameClient pc = Connect(*server);
    ASSERT_TRUE(pc.Valid());
    const std::string login = LogInWithCredit(pc, "100");
    ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login << Log();
    session = ValueOf(login, "IDSession");
    // Some passes have charged: about 0.10 a second.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (SessionCost(session) < Money::FromCents(20) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    server->Signal(SIGKILL);
    ASSERT_TRUE(server->WaitForExit(30s).has_value());
  }
  // What the open row says was paid is what left the balance.
  const Money cost = SessionCost(session);
  const Money balance = Balance();
  EXPECT_GE(cost, Money::FromCents(20));
  EXPECT_EQ(balance + cost, Money::FromCents(10000));
  EXPECT_TRUE(SessionOpen(session));

  // The restart closes the row as it stands; the customer can log in again.
  server = StartCharging();
  FrameClient pc = Connect(*server);
  ASSERT_TRUE(pc.Valid());
  Hello(pc);
  EXPECT_FALSE(SessionOpen(session));
  EXPECT_EQ(SessionCost(session), cost);
  EXPECT_EQ(Balance(), balance);
  const std::string again = LogInWithCredit(pc, balance.ToFixed4());
  ASSERT_EQ(again.find("ErrorMsg="), std::string::npos) << again;
  const std::string next = ValueOf(again, "IDSession");
  std::this_thread::sleep_for(1s);

  // An orderly stop closes the open session with its final charge.
  Stop(*server);
  EXPECT_FALSE(SessionOpen(next));
  EXPECT_GT(SessionCost(next), Money());
  EXPECT_EQ(Balance() + SessionCost(next), balance);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChargingEndToEndTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == kDbMySql ? "MariaDB" : "SQLite");
                         });

}  // namespace
}  // namespace qw
