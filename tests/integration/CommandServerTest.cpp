// The real server on its command port (TCP 9393 in a shop, moved for each test), spoken
// to as the consoles and clients do.
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/Operatore.h"
#include "platform/AsciiText.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FrameClient;

using test::kRefused;

class CommandServerTest : public test::ServerFixture {
 protected:
  void SetUp() override { PrepareInstalledDataFolder(); }

  // The desk operator, and the first operator (every right) with a known password.
  void AddOperator(const std::string& login, const std::string& password) {
    AddDeskOperator(login, password);
    ExecuteOnDatabase(
        "INSERT OR REPLACE INTO Operators (IDOperator, Login, Password, "
        "IDOperatorsGroup) VALUES (1, 'admin', '" +
        ScrambleString("admin pass", kDefaultOperatorPasswordKey) + "', 1);");
  }
  // A connection that says it is console idManager.
  FrameClient Console(test::ServerProcess& server, int idManager) {
    FrameClient c = Connect(server);
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=" +
           std::to_string(idManager));
    return c;
  }
};

TEST_F(CommandServerTest, StartsOnAFreshDataFolderListensAndStopsCleanly) {
  auto server = Start();
  FrameClient c = Connect(*server);
  ASSERT_TRUE(c.Valid());
  // Unknown numbers and garbage get no answer and change nothing.
  c.Send("TipoMessaggio=300");
  c.SendRaw("garbage without a header\r\n");
  EXPECT_EQ(c.Receive(300ms), std::nullopt);
  Stop(*server);
  EXPECT_TRUE(fs::exists(DatabaseFile()));
}

TEST_F(CommandServerTest, ConsoleCommandsNeedAnOperatorLoggedInOnTheConnection) {
  {
    auto first = Start();
    ASSERT_TRUE(Connect(*first).Valid());
    Stop(*first);
  }
  AddOperator("desk", "s3cret pass");
  auto server = Start();

  FrameClient console = Console(*server, 1);
  // A console that no operator logged in on is refused its commands.
  EXPECT_EQ(console.Request("TipoMessaggio=246\r\nDebugLevel=2"), kRefused);
  EXPECT_EQ(console.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=wrong"), "IDOperator=-1");
  // A login is compared whole: no wildcard.
  EXPECT_EQ(console.Request("TipoMessaggio=253\r\nLogin=d%\r\nPassword=s3cret pass"),
            "IDOperator=-1");
  std::string checked = console.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=s3cret pass");
  ASSERT_EQ(checked.rfind("IDOperator=", 0), 0u) << checked;
  std::string id = checked.substr(11);
  EXPECT_EQ(id, "5");
  // The operator login is this operator's only.
  EXPECT_EQ(console.Request("TipoMessaggio=254\r\nIDOperator=1"),
            kRefused + " Source : RequestLoginOperator");
  std::string login = console.Request("TipoMessaggio=254\r\nIDOperator=" + id);
  EXPECT_EQ(login.rfind("IDOperatorSession=", 0), 0u) << login;
  EXPECT_NE(login.find("\r\nNumOperations=47\r\nOperationCode1=1\r\n"), std::string::npos) << login;

  // Another connection that did not log in is still refused.
  FrameClient other = Console(*server, 2);
  EXPECT_EQ(other.Request("TipoMessaggio=246\r\nDebugLevel=2"), kRefused);
  // Its alive message told the consoles served here that the clients changed.
  auto notice = console.Receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->rfind("TipoMessaggio=200\r\nSections=64\r\n", 0), 0u) << *notice;

  // Two frames in one segment, and one frame in many segments.
  console.SendRaw(FrameMessage("TipoMessaggio=253\r\nLogin=desk\r\nPassword=wrong") +
                  FrameMessage("TipoMessaggio=253\r\nLogin=desk\r\nPassword=s3cret pass"));
  EXPECT_EQ(console.Receive(), "IDOperator=-1");
  EXPECT_EQ(console.Receive(), "IDOperator=" + id);
  std::string frame = FrameMessage("TipoMessaggio=253\r\nLogin=desk\r\nPassword=s3cret pass");
  for (size_t i = 0; i < frame.size(); i += 7) {
    console.SendRaw(frame.substr(i, 7));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(console.Receive(), "IDOperator=" + id);

  // The trace: selected, it sends what arrives, at most 501 lines, passwords masked.
  console.Send("TipoMessaggio=246\r\nDebugLevel=2");
  FrameClient ws = Connect(*server);
  ws.Send("TipoMessaggio=300\r\nPassword=hidden");
  auto first = console.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "TipoMessaggio=245\r\nMsg=***RECEIVED : TipoMessaggio=300\xA7Password=*****");
  for (int i = 0; i < 600; ++i) ws.Send("TipoMessaggio=300");
  int lines = 1;
  while (auto line = console.Receive(1500ms)) {
    EXPECT_EQ(line->rfind("TipoMessaggio=245\r\n", 0), 0u);
    ++lines;
  }
  EXPECT_EQ(lines, 501);
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
  Stop(*server);
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

TEST_F(CommandServerTest, SigintStopsCleanlyAndASecondStopSignalChangesNothing) {
  auto server = Start();
  FrameClient c = Connect(*server);
  ASSERT_TRUE(c.Valid());
  server->Signal(SIGINT);
  server->Signal(SIGTERM);
  ExpectCleanExit(*server);
  // Nothing went wrong on the way: no error line but the warnings of the shipped defaults
  // (the seeded operator password, the RADIUS shared secret).
  const std::string log = Log();
  for (std::string_view line : ascii::SplitLines(log)) {
    if (line.find("still has the default password") != std::string_view::npos) continue;
    if (line.find("RadiusSharedSecret still has its default value") != std::string_view::npos)
      continue;
    EXPECT_EQ(line.find("\",\"0\""), std::string_view::npos) << line;
  }
  EXPECT_TRUE(c.ClosedByPeer(5s));
}

TEST_F(CommandServerTest, PauseHoldsTheEnginesUntilContinue) {
  auto server = Start();
  FrameClient c = Connect(*server);
  ASSERT_TRUE(c.Valid());
  const std::string probe = "TipoMessaggio=253\r\nLogin=nobody\r\nPassword=x";
  ASSERT_EQ(c.Request(probe), "IDOperator=-1");
  server->Signal(SIGUSR1);
  // The pause takes effect between two messages, a moment after the signal: it shows as
  // the first request left unanswered. Requests answered before it were sent too early.
  int held = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       held == 0 && std::chrono::steady_clock::now() < deadline;) {
    c.Send(probe);
    if (!c.Receive(300ms)) held = 1;
  }
  ASSERT_EQ(held, 1) << "the server never paused";
  // Paused: what arrives now waits too, on this connection and on a new one.
  c.Send(probe);
  FrameClient other = Connect(*server);
  other.Send(probe);
  EXPECT_EQ(c.Receive(700ms), std::nullopt);
  EXPECT_EQ(other.Receive(100ms), std::nullopt);
  server->Signal(SIGUSR2);
  // Continued: every held request is answered, in order.
  EXPECT_EQ(c.Receive(10s), "IDOperator=-1");
  EXPECT_EQ(c.Receive(10s), "IDOperator=-1");
  EXPECT_EQ(other.Receive(10s), "IDOperator=-1");
  // A paused server still stops.
  server->Signal(SIGUSR1);
  Stop(*server);
}

}  // namespace
}  // namespace qw
