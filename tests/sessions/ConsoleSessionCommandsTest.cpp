// A console's forced logins on a command server on loopback, with the real handlers and a
// database of both kinds: a session opened on a PC by its own login, on another device by
// the server, and moved between workstations with its first charge given back.
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "ConsoleSupport.h"
#include "sessions/ConsoleSessionCommands.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::kCurrentLanguage;
using test::T;

// A device the server logs in itself (no client program of its own).
constexpr int32_t kOtherDevice = 3;

class ConsoleSessionCommandsTest : public test::ConsoleServerTest {
 protected:
  void Register(TSocketsManager& server) override { RegisterConsoleSessionCommands(server); }
  int32_t SessionWorkstation(int32_t idUser) {
    ServerLockGuard lock(ServerLock());
    const int i = ConnectionManager->IndexOfUser(idUser);
    return i >= 0 ? ConnectionManager->Session(i).IDWorkstation : 0;
  }
};

TEST_P(ConsoleSessionCommandsTest, ACustomerAlreadyLoggedInGetsOnlyTheConsolesError) {
  const int32_t id = AddUser("ada");
  const int32_t first = AddWorkstation("PC-1");
  const int32_t second = AddWorkstation("PC-2");
  FrameClient pc1 = Client(), pc2 = Client();
  pc1.Request(HelloBody("PC-1"));
  pc2.Request(HelloBody("PC-2"));
  std::string reply;
  auto login = AtWorkstation("ada", first);
  ASSERT_GE(Login(login, reply), 0) << reply;
  FrameClient desk = Console(4);
  desk.Send("TipoMessaggio=220\r\nIDUser=" + std::to_string(id) +
            "\r\nIDWorkstation=" + std::to_string(second) + "\r\nIDManager=4\r\nUserType=0");
  auto answer = NextNot200(desk, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(TEnStringList(*answer).Values("TipoMessaggio"), "221") << *answer;
  EXPECT_EQ(TEnStringList(*answer).Values("ErrorMsg"), T(150, kCurrentLanguage)) << *answer;
  EXPECT_EQ(pc2.Receive(300ms), std::nullopt) << "the PC was told to log him in";
  EXPECT_EQ(SessionWorkstation(id), first);
}

// The PC is ordered to log a temporary user in by his id; its login may take that road
// once, and the console hears the outcome.
TEST_P(ConsoleSessionCommandsTest, APcLogsInTheTemporaryUserTheConsoleAdded) {
  const int32_t pcId = AddWorkstation("PC-1");
  FrameClient pc = Client();
  pc.Request(HelloBody("PC-1"));
  FrameClient desk = Console(4);
  desk.Send("TipoMessaggio=220\r\nUserType=2\r\nName=\r\nLastName=\r\nIDWorkstation=" +
            std::to_string(pcId) + "\r\nIDManager=4\r\nIDWeeklyRatePlan=" + std::to_string(plan_) +
            "\r\nIDGroup=" + std::to_string(group_));
  auto order = pc.Receive(5s);
  ASSERT_TRUE(order);
  TEnStringList o(*order);
  EXPECT_EQ(o.Values("TipoMessaggio"), "22");
  EXPECT_EQ(o.Values("UserType"), "2");
  EXPECT_EQ(o.Values("IDWorkstation"), std::to_string(pcId));
  EXPECT_EQ(o.Values("Password"), "") << "a temporary user has no password to send";
  const std::string id = o.Values("IDUser");
  EXPECT_EQ(Scalar("Select LastName From Users Where IDUser=" + id).AsString(), "(no name)");
  EXPECT_EQ(Scalar("Select UserType From Users Where IDUser=" + id).AsInteger(), 2);

  const std::string forced =
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-1\r\nIP=10.0.0.9"
      "\r\nUserType=2\r\nForcedLogin=TRUE\r\nIDManager=4\r\nIDWorkstation=" +
      std::to_string(pcId) + "\r\nIDUser=" + id;
  EXPECT_NE(pc.Request(forced).find("IDSession="), std::string::npos);
  auto result = NextNot200(desk, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(TEnStringList(*result).Values("TipoMessaggio"), "221");
  EXPECT_EQ(TEnStringList(*result).Values("IDUser"), id) << *result;
  // The order was used up: the same road again is closed.
  pc.Request("TipoMessaggio=11\r\nIDUser=" + id);
  EXPECT_EQ(pc.Request(forced).find("IDSession="), std::string::npos);
}

// Moving a session with price bands: the first band is given back before the new login
// charges it again, so the customer pays it once.
TEST_P(ConsoleSessionCommandsTest, AMovedSessionPaysItsFirstBandOnce) {
  plan_ = AddPlan(0, 0, {{30, 2.0}, {60, 1.0}});
  const int32_t id = AddUser("ada", [&](TDbRecord& u) { u.Set("IDWeeklyRatePlan", plan_); });
  const int32_t pcId = AddWorkstation("PC-1");
  const int32_t device = AddWorkstation("DEVICE-1", kOtherDevice, 0);
  FrameClient pc = Client();
  pc.Request(HelloBody("PC-1"));
  std::string reply;
  auto login = AtWorkstation("ada", pcId);
  ASSERT_GE(Login(login, reply), 0) << reply;
  ASSERT_EQ(Balance(id), Money::FromCents(800));
  Db().ExecSQL("Update Workstations Set InfoFlags=InfoFlags+8 Where IDWorkstation=" +
               std::to_string(pcId));

  FrameClient desk = Console(5);
  desk.Send("TipoMessaggio=222\r\nIDUser=" + std::to_string(id) +
            "\r\nIDPostazioneVecchia=" + std::to_string(pcId) +
            "\r\nIDPostazioneNuova=" + std::to_string(device) + "\r\nIDManager=5");
  auto notice = pc.Receive(5s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(TEnStringList(*notice).Values("TipoMessaggio"), "3");
  auto result = NextNot200(desk, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(TEnStringList(*result).Values("IDUser"), std::to_string(id)) << *result;
  EXPECT_EQ(SessionWorkstation(id), device);
  EXPECT_EQ(Balance(id), Money::FromCents(800));
  EXPECT_EQ(Scalar("Select InfoFlags From Workstations Where IDWorkstation=" + std::to_string(pcId))
                    .AsInteger() &
                kFlagLockedUntilPaid,
            0);
}

// A temporary user moved to another device keeps his account: only his last session's end
// deletes it.
TEST_P(ConsoleSessionCommandsTest, AMovedTemporaryUserKeepsHisAccount) {
  const int32_t id = AddUser("temp", [](TDbRecord& u) { u.Set("UserType", 2); });
  const int32_t from = AddWorkstation("DEVICE-1", kOtherDevice, 0);
  const int32_t to = AddWorkstation("DEVICE-2", kOtherDevice, 0);
  FrameClient desk = Console(6);
  desk.Send("TipoMessaggio=220\r\nIDUser=" + std::to_string(id) +
            "\r\nIDWorkstation=" + std::to_string(from) + "\r\nIDManager=6\r\nUserType=0");
  auto opened = NextNot200(desk, 10s);
  ASSERT_TRUE(opened);
  ASSERT_EQ(TEnStringList(*opened).Values("IDUser"), std::to_string(id)) << *opened;
  desk.Send("TipoMessaggio=222\r\nIDUser=" + std::to_string(id) +
            "\r\nIDPostazioneVecchia=" + std::to_string(from) +
            "\r\nIDPostazioneNuova=" + std::to_string(to) + "\r\nIDManager=6");
  auto moved = NextNot200(desk, 10s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(TEnStringList(*moved).Values("IDUser"), std::to_string(id)) << *moved;
  EXPECT_EQ(SessionWorkstation(id), to);
  EXPECT_EQ(Scalar("Select Count(*) From Users Where IDUser=" + std::to_string(id)).AsInteger(), 1);
}

QW_DATABASE_TEST_P(ConsoleSessionCommandsTest);

}  // namespace
}  // namespace qw
