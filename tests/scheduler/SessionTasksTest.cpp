// The tasks that act on open sessions and workstations through the consoles' own
// commands (202, 206, 242 of the server's own origin), over real logins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerLock.h"
#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"
#include "scheduler/ScheduledTaskExecutions.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/ConsoleWorkstationCommands.h"
#include "sessions/LoginSupport.h"
#include "sessions/SocketsManager.h"
#include "support/FrameClient.h"
#include "support/ScheduledTaskRun.h"

namespace qw {
namespace {

using test::RunTask;

class SessionTasksTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    loop_.AttachToThisThread();
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterConsoleWorkstationCommands(*server);
    RegisterConsoleServiceCommands(*server);
    SocketsManager.Set(std::move(server));
  }
  void TearDown() override {
    SocketsManager.Reset();
    LoginTest::TearDown();
  }

  // A customer logged in at a PC of his own address.
  int32_t LoggedIn(const std::string& login, int32_t* workstation) {
    const int32_t user = AddUser(login);
    *workstation = AddWorkstation("PC-" + login);
    const std::string ip = "10.0.0." + std::to_string(10 + *workstation);
    Db().ExecSQL("Update Workstations Set IP=? Where IDWorkstation=?", {ip, *workstation});
    TLoginRequest r = AtWorkstation(login, *workstation);
    r.IP = ip;
    std::string reply;
    EXPECT_GE(Login(r, reply), 0) << reply;
    return user;
  }
  bool HasSession(int32_t user) {
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->IndexOfUser(user) >= 0;
  }
  int64_t Rows(int32_t workstation) {
    return Scalar("Select Count(*) From Workstations Where IDWorkstation=" +
                  std::to_string(workstation))
        .AsInteger();
  }
  int32_t StaleRow(const std::string& name, int32_t kind, int32_t flags, int32_t user) {
    const int32_t id = AddWorkstation(name, kWorkstationPC, flags);
    Db().ExecSQL("Update Workstations Set ConncectionType=?, IDUser=? Where IDWorkstation=?",
                 {kind, user, id});
    return id;
  }

  EventLoop loop_;
};

// Sessions open longer than the limit are closed as a console's 202 closes them, each
// once; rows that claim a session nobody has are repaired and Logged cleared.
TEST_P(SessionTasksTest, OldSessionsCloseAndStaleRowsAreRepaired) {
  int32_t pcAda = 0, pcBob = 0, pcEve = 0;
  const int32_t ada = LoggedIn("ada", &pcAda);
  const int32_t eve = LoggedIn("eve", &pcEve);
  clock_.AddSeconds(13 * 3600);
  const int32_t bob = LoggedIn("bob", &pcBob);
  const int32_t carl = AddUser("carl");
  Db().ExecSQL("Update Users Set Logged=? Where IDUser=?", {true, carl});
  const int32_t hotspot =
      StaleRow("HOT", kConnectionHotspotLan, kFlagOnline | kFlagSessionOpen, carl);
  const int32_t remote = StaleRow("NAS", kConnectionRemoteLocation, kFlagSessionOpen, carl);
  const int32_t wired =
      StaleRow("PC-CARL", kConnectionWired, kFlagOnline | kFlagSessionOpen | 8 | 16, carl);
  const int32_t quiet = StaleRow("PC-IDLE", kConnectionHotspotLan, kFlagOnline, carl);

  TScheduledCloseOldSessionsROS task;
  task.SessionAgeHours = 12;
  EXPECT_EQ(RunTask(task), "OK") << Log();
  EXPECT_FALSE(HasSession(ada));
  EXPECT_FALSE(HasSession(eve));
  EXPECT_TRUE(HasSession(bob));
  EXPECT_FALSE(Logged(ada));
  EXPECT_FALSE(Logged(eve));
  EXPECT_TRUE(Logged(bob));
  EXPECT_FALSE(Logged(carl));
  EXPECT_EQ(Flags(pcAda) & kFlagSessionOpen, 0);
  EXPECT_EQ(Flags(pcBob) & kFlagSessionOpen, kFlagSessionOpen);
  EXPECT_EQ(OpenSessions(), 1);
  EXPECT_EQ(Rows(hotspot), 0);
  EXPECT_EQ(Rows(remote), 0);
  EXPECT_EQ(Flags(wired), kFlagOnline | 16);
  EXPECT_EQ(Rows(quiet), 1);
}

// Switching off runs the console's 206 for each PC (session closed); switching on wakes
// the PCs with a MAC, passing over the others.
TEST_P(SessionTasksTest, WorkstationsOffThroughTheConsoleCommandAndOnByWakeOnLan) {
  int32_t pcAda = 0, pcBob = 0;
  const int32_t ada = LoggedIn("ada", &pcAda);
  const int32_t bob = LoggedIn("bob", &pcBob);
  TScheduledONOFFWorkstationROS off;
  off.TurnON = false;
  off.WorkstationIDs = {pcAda, pcBob};
  EXPECT_EQ(RunTask(off), "OK") << Log();
  EXPECT_FALSE(HasSession(ada));
  EXPECT_FALSE(HasSession(bob));
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(Flags(pcAda) & kFlagSessionOpen, 0);

  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp.Valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Db().ExecSQL("Update Workstations Set MacAddress=? Where IDWorkstation=?",
               {"00-1A-2B-3C-4D-5E", pcBob});
  TScheduledONOFFWorkstationROS on;
  on.TurnON = true;
  on.WorkstationIDs = {pcAda, 4711, pcBob};
  on.WakeTarget.address = "127.0.0.1";
  on.WakeTarget.port = ntohs(address.sin_port);
  EXPECT_EQ(RunTask(on), "OK") << Log();
  // The sends are done when the run returns: what loopback got is there.
  std::array<uint8_t, 200> packet{};
  ASSERT_EQ(::recv(udp.Get(), packet.data(), packet.size(), MSG_DONTWAIT), 102);
  EXPECT_EQ(packet[6], 0x00);
  EXPECT_EQ(packet[7], 0x1A);
  EXPECT_EQ(packet[101], 0x5E);
  EXPECT_LT(::recv(udp.Get(), packet.data(), packet.size(), MSG_DONTWAIT), 0);
  EXPECT_NE(Log().find("workstation " + std::to_string(pcAda) + " has no MAC address to wake"),
            std::string::npos)
      << Log();
}

QW_DATABASE_TEST_P(SessionTasksTest);

// The console's compaction request of the server's own origin compacts (no console is
// connected to wait for); the kinds' compactions have tests of their own.
class EmbeddedSessionTasksTest : public SessionTasksTest {};

TEST_P(EmbeddedSessionTasksTest, CompactionRequestCompacts) {
  Db().ExecSQL("Create Table Filler (x TEXT)");
  for (int i = 0; i < 200; ++i)
    Db().ExecSQL("Insert Into Filler (x) Values (?)", {std::string(8000, 'x')});
  Db().ExecSQL("Delete From Filler");
  // The deleted pages wait on the free list until a vacuum gives them back.
  auto freePages = [&] { return Scalar("PRAGMA freelist_count").AsInteger(); };
  ASSERT_GT(freePages(), 100);
  SocketsManager->DispatchOwnMessage("TipoMessaggio=242");
  EXPECT_NE(Log().find("Database compacted"), std::string::npos) << Log();
  ASSERT_TRUE(Db().Connected());
  EXPECT_EQ(freePages(), 0);
}

// What the workstation itself gets: the alert's lines, and at switching off the close of
// its session followed by the order to shut down.
TEST_P(EmbeddedSessionTasksTest, AlertAndShutdownReachTheWorkstation) {
  int32_t pc = 0;
  const int32_t ada = LoggedIn("ada", &pc);
  TSocketsManager& server = *SocketsManager;
  server.SetAlertSource([](int32_t id) -> std::optional<TSocketsManager::TAlertRow> {
    if (id != 3) return std::nullopt;
    return TSocketsManager::TAlertRow{"300", "200", false, "<b>Closing at ten</b>"};
  });
  server.Open();
  ASSERT_TRUE(server.Active());
  std::thread engine([&] { loop_.Run(); });
  struct StopLoop {
    EventLoop& loop;
    std::thread& thread;
    ~StopLoop() {
      loop.Stop();
      thread.join();
    }
  } stop{loop_, engine};
  test::FrameClient client = test::FrameClient::Connect(server.Port());
  client.Send("TipoMessaggio=23\r\nTipoClient=1\r\nHostName=PC-ada");
  TConnectionId connection = 0;
  for (int i = 0; i < 500 && !connection; ++i) {
    {
      ServerLockGuard lock(ServerLock());
      for (TConnectionId id = 1; id < 10 && !connection; ++id)
        if (TSocketInfo* info = server.Info(id); info && info->Kind == kClientWorkstation)
          connection = id;
      if (connection) server.BindID(connection, pc, kClientWorkstation);
    }
    if (!connection) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(connection, 0u);

  TScheduledSendAlertROS alert;
  alert.IDUserAlert = 3;
  alert.WorkstationIDs = {pc, 4711};
  EXPECT_EQ(RunTask(alert), "OK") << Log();
  const std::optional<std::string> text = client.Receive();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("TipoMessaggio=63\r\n")) << *text;
  EXPECT_NE(text->find("<b>Closing at ten</b>"), std::string::npos) << *text;

  TScheduledONOFFWorkstationROS off;
  off.TurnON = false;
  off.WorkstationIDs = {pc};
  EXPECT_EQ(RunTask(off), "OK") << Log();
  EXPECT_FALSE(HasSession(ada));
  const std::optional<std::string> logout = client.Receive();
  ASSERT_TRUE(logout);
  EXPECT_TRUE(logout->starts_with("TipoMessaggio=3\r\n")) << *logout;
  EXPECT_EQ(client.Receive(), "TipoMessaggio=8\r\n");
}

INSTANTIATE_TEST_SUITE_P(Embedded, EmbeddedSessionTasksTest, ::testing::Values(kDbEmbedded),
                         test::KindName);

}  // namespace
}  // namespace qw
