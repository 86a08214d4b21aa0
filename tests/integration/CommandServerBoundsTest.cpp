// The real server on TCP 9393 beside anonymous peers that announce themselves to fill the
// tables, hold connections, guess an operator's password from many addresses or make
// every console refresh: each is bounded, logged briefly, and the honest peer is served.
// Other loopback addresses (127.0.0.x) stand for other peers of the LAN.
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "support/FrameClient.h"
#include "support/Occurrences.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FrameClient;

using test::kRefused;

// A workstation's hello; a numeric name needs no name look-up to find its address.
std::string WorkstationHello(const std::string& host) {
  return "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
         "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE";
}

std::string CheckOperator(const std::string& password) {
  return "TipoMessaggio=253\r\nLogin=desk\r\nPassword=" + password;
}

class CommandServerBoundsTest : public test::ServerFixture {
 protected:
  void SetUp() override { PrepareInstalledDataFolder(); }

  // [CommandServer] settings for the next start.
  void Settings(const std::string& lines) {
    test::WriteFile(Data("QuaywiseServer.ini"), "[CommandServer]\r\n" + lines);
  }
  // A first start creates the database; then the desk operator is added to it.
  void CreateDatabaseWithOperator() {
    {
      auto first = Start();
      ASSERT_TRUE(Connect(*first).Valid());
      Stop(*first);
    }
    AddDeskOperator("desk", "password");
  }
  // The server, once it listens.
  std::unique_ptr<test::ServerProcess> StartListening() {
    auto server = Start();
    EXPECT_TRUE(Connect(*server).Valid());
    return server;
  }
  FrameClient From(const std::string& address) {
    return FrameClient::ConnectFrom(CommandPort(), address);
  }
  // The reply to body on a console, past the refresh notices that come meanwhile.
  static std::string ConsoleRequest(FrameClient& console, const std::string& body) {
    console.Send(body);
    for (;;) {
      auto frame = console.Receive(5s);
      if (!frame) return "(no reply)";
      if (frame->rfind("TipoMessaggio=200\r\n", 0) != 0) return *frame;
    }
  }
  // A console on which the desk operator logged in: it gets the refresh notices.
  FrameClient ServedConsole(const std::string& address) {
    FrameClient c = From(address);
    EXPECT_EQ(c.Request(CheckOperator("password")), "IDOperator=5");
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=1");
    return c;
  }
  // The bytes of the database files (the main file, the sessions file, their journals).
  uintmax_t DatabaseBytes() const {
    uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(DatabaseFile()).parent_path()))
      if (entry.is_regular_file()) total += entry.file_size();
    return total;
  }
  std::string Count(const std::string& where) {
    auto row = test::FirstRow(DatabaseFile(), "SELECT COUNT(*) FROM Workstations WHERE " + where);
    return row.empty() ? std::string() : row[0];
  }
};

// Hellos of ever new names, and of names of 64 KiB: a few rows a minute from one address,
// long names none; another PC's hello is answered meanwhile.
TEST_F(CommandServerBoundsTest, HellosOfNewNamesAddAFewRowsAndAnHonestPcIsAnswered) {
  CreateDatabaseWithOperator();
  const uintmax_t before = DatabaseBytes();
  auto server = StartListening();

  FrameClient flooder = From("127.0.0.2");
  constexpr int kHellos = 5000;
  std::thread sender([&] {
    std::string all;
    for (int i = 0; i < kHellos; ++i)
      all += FrameMessage(
          WorkstationHello("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    flooder.SendRaw(all);
  });
  int added = 0, refused = 0;
  for (int i = 0; i < kHellos; ++i) {
    auto reply = flooder.Receive(30s);
    ASSERT_TRUE(reply) << i << "\n" << Log().substr(0, 3000);
    if (reply->rfind("IDWorkstation=", 0) == 0) ++added;
    if (*reply == kRefused) ++refused;
  }
  sender.join();
  EXPECT_EQ(added, 4);  // NewClientRowsPerAddress
  EXPECT_EQ(refused, kHellos - 4);

  // Names of 64 KiB are refused whole.
  FrameClient longNames = From("127.0.0.3");
  for (int i = 0; i < 500; ++i) {
    const std::string name = std::string(64 * 1024 - 8, 'N') + std::to_string(100000 + i);
    ASSERT_EQ(longNames.Request(WorkstationHello(name), 30s), kRefused) << i;
  }
  // The flooder's rows count against its own address: another PC's new row is added.
  FrameClient honest = From("127.0.0.4");
  std::string reply = honest.Request(WorkstationHello("SHOP-PC (127.0.0.44)"));
  EXPECT_EQ(reply.rfind("IDWorkstation=", 0), 0u) << reply;
  Stop(*server);

  const intmax_t growth = static_cast<intmax_t>(DatabaseBytes()) - static_cast<intmax_t>(before);
  RecordProperty("DatabaseGrowthBytes", std::to_string(growth));
  EXPECT_LT(growth, 100 * 1024) << growth;
  EXPECT_EQ(Count("ComputerName LIKE '10.9.%'"), "4");
  EXPECT_EQ(Count("LENGTH(ComputerName) > 64"), "0");
  const std::string log = Log();
  EXPECT_LT(log.size(), 100u * 1024);
  EXPECT_GE(test::Occurrences(log, "Hello from 127.0.0.2:"), 1u) << log.substr(0, 3000);
  EXPECT_NE(log.find("new clients a minute from there (NewClientRowsPerAddress)"),
            std::string::npos);
  EXPECT_GE(test::Occurrences(log, "Hello from 127.0.0.3:"), 1u);
  EXPECT_NE(log.find("longer than 64 characters"), std::string::npos);
}

// Rows no customer ever used and nobody set up go a day after their last sign of life,
// when a hello adds a row; used or set-up rows stay.
TEST_F(CommandServerBoundsTest, UnusedWorkstationRowsDoNotPileUp) {
  CreateDatabaseWithOperator();
  {
    auto server = StartListening();
    FrameClient pc = From("127.0.0.2");
    for (const char* host : {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4"})
      ASSERT_EQ(pc.Request(WorkstationHello(host)).rfind("IDWorkstation=", 0), 0u) << Log();
    Stop(*server);
  }
  // Two days later: one row had a customer, one an operator's alias, one an operator's
  // rate plan; the fourth was never used.
  ExecuteOnDatabase(
      "UPDATE Workstations SET InfoFlags=0, LastIamAliveSent=LastIamAliveSent-2 "
      "WHERE ComputerName LIKE '10.8.0.%';"
      "UPDATE Workstations SET IDSession=7 WHERE ComputerName='10.8.0.1';"
      "UPDATE Workstations SET Alias='Desk PC' WHERE ComputerName='10.8.0.2';"
      "UPDATE Workstations SET IDWeeklyRatePlan=1 WHERE ComputerName='10.8.0.3';");
  auto server = StartListening();
  FrameClient pc = From("127.0.0.3");
  ASSERT_EQ(pc.Request(WorkstationHello("10.8.0.9")).rfind("IDWorkstation=", 0), 0u);
  Stop(*server);
  EXPECT_EQ(Count("ComputerName LIKE '10.8.0.%'"), "4");
  EXPECT_EQ(Count("ComputerName='10.8.0.4'"), "0");
}

// Peers of four addresses open hundreds of connections, say hello on each and then
// nothing: each address holds its cap at most, another peer is served at once, and the
// silent ones are closed after their idle time, which frees their slots; a console with
// its operator logged in stays.
TEST_F(CommandServerBoundsTest, SilentHoldersOfFewAddressesLeaveSlotsFree) {
  Settings(
      "MaxConnections=100\r\nMaxConnectionsPerAddress=8\r\nWorkstationIdleSeconds=3\r\n"
      "IdleConnectionSeconds=2\r\n");
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 600) {
    rlimit raised = mine;
    raised.rlim_cur = std::min<rlim_t>(600, mine.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < 600) GTEST_SKIP() << "cannot open 400 connections here";
  }
  CreateDatabaseWithOperator();
  auto server = StartListening();
  FrameClient console = ServedConsole("127.0.0.1");
  // Each holder announces itself: two addresses as workstations, two as further clients.
  const std::vector<std::string> holders = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::vector<FrameClient>> held(holders.size());
  for (size_t a = 0; a < holders.size(); ++a)
    for (int i = 0; i < 100; ++i) {
      FrameClient c = From(holders[a]);
      try {
        c.Send(a < 2 ? WorkstationHello(holders[a])
                     : "TipoMessaggio=13\r\nTipoClient=4\r\nHostName=x\r\nVersione=401");
      } catch (const std::runtime_error&) {
        // Refused and closed before its hello left.
      }
      held[a].push_back(std::move(c));
    }
  // Another peer of the LAN is served at once.
  FrameClient honest = From("127.0.0.6");
  EXPECT_EQ(honest.Request(WorkstationHello("127.0.0.6")).rfind("IDWorkstation=", 0), 0u);
  for (size_t a = 0; a < holders.size(); ++a) {
    size_t open = 0;
    for (FrameClient& c : held[a]) open += c.ClosedByPeer(20ms) ? 0 : 1;
    EXPECT_LE(open, 8u) << holders[a];
    EXPECT_GE(open, 1u) << holders[a];
  }
  // After their idle time the holders are closed, and their addresses may connect again.
  for (size_t a = 0; a < holders.size(); ++a)
    for (FrameClient& c : held[a]) EXPECT_TRUE(c.ClosedByPeer(10s)) << holders[a];
  held.clear();
  FrameClient again = From("127.0.0.2");
  EXPECT_EQ(again.Request(WorkstationHello("127.0.0.2")).rfind("IDWorkstation=", 0), 0u);
  // The console said nothing all that time and is still served.
  EXPECT_EQ(ConsoleRequest(console, CheckOperator("password")), "IDOperator=5");
  Stop(*server);

  const std::string log = Log();
  EXPECT_LT(log.size(), 100u * 1024);
  for (const std::string& address : holders)
    EXPECT_GE(
        test::Occurrences(log, "connections open from " + address + " (MaxConnectionsPerAddress)"),
        1u)
        << address << "\n"
        << log.substr(0, 3000);
  EXPECT_NE(log.find("disconnected: nothing received for 3 s"), std::string::npos);
  EXPECT_NE(log.find("disconnected: nothing received for 2 s"), std::string::npos);
}

// Strangers of many addresses guess the desk operator's password, each below the pause of
// its address: the login is held back for the addresses that failed it, longer at each
// round, while the operator's own console still logs in; after the hold the right password
// passes from anywhere (a delay, never a lock).
TEST_F(CommandServerBoundsTest, GuessingFromManyAddressesHoldsTheLoginButNotItsConsole) {
  Settings(
      "OperatorCheckFailures=3\r\nOperatorCheckLockoutSeconds=60\r\nOperatorLoginFailures=40\r\n"
      "OperatorLoginDelaySeconds=3\r\nOperatorLoginMaxDelaySeconds=60\r\n");
  CreateDatabaseWithOperator();
  auto server = StartListening();
  FrameClient desk = From("127.0.0.1");
  auto guess = [&](int address, int n) {
    FrameClient stranger = From("127.0.0." + std::to_string(address));
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(stranger.Request(CheckOperator("guess" + std::to_string(i))), "IDOperator=-1");
  };
  // 20 addresses with two guesses each: the last failure starts a hold of 3 s.
  for (int a = 10; a < 30; ++a) guess(a, 2);
  const auto held = std::chrono::steady_clock::now();
  EXPECT_EQ(From("127.0.0.10").Request(CheckOperator("password")), "IDOperator=-1");
  // The operator's console never failed: it is checked.
  EXPECT_EQ(desk.Request(CheckOperator("password")), "IDOperator=5");
  // A slip of the operator does not hold back the console the login passed from.
  EXPECT_EQ(desk.Request(CheckOperator("pasword")), "IDOperator=-1");
  EXPECT_EQ(desk.Request(CheckOperator("password")), "IDOperator=5");
  // After the hold, the right password passes from a stranger's address too.
  std::this_thread::sleep_until(held + 3500ms);
  EXPECT_EQ(From("127.0.0.11").Request(CheckOperator("password")), "IDOperator=5");

  // The next round holds the login twice as long.
  for (int a = 30; a < 70; ++a) guess(a, 1);
  const auto heldAgain = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(heldAgain + 3500ms);
  EXPECT_EQ(From("127.0.0.69").Request(CheckOperator("password")), "IDOperator=-1");
  EXPECT_EQ(desk.Request(CheckOperator("password")), "IDOperator=5");
  std::this_thread::sleep_until(heldAgain + 6500ms);
  EXPECT_EQ(From("127.0.0.69").Request(CheckOperator("password")), "IDOperator=5");
  Stop(*server);

  const std::string log = Log();
  EXPECT_LT(log.size(), 100u * 1024);
  EXPECT_EQ(
      test::Occurrences(log, "Operator login \"desk\" failed too often; its checks fail for 3 s"),
      1u)
      << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
  EXPECT_EQ(log.find("pasword"), std::string::npos);
}

// Hundreds of events that each ask for a console refresh reach a console as one notice per
// second at most, with the union of their sections.
TEST_F(CommandServerBoundsTest, RefreshNoticesReachAConsoleOncePerSecond) {
  CreateDatabaseWithOperator();
  auto server = StartListening();
  FrameClient console = ServedConsole("127.0.0.1");
  ASSERT_TRUE(console.Receive(5s));  // its own alive message's notice
  FrameClient pc = From("127.0.0.2");
  const auto start = std::chrono::steady_clock::now();
  constexpr int kHellos = 600;
  for (int i = 0; i < kHellos; ++i)
    ASSERT_EQ(pc.Request(WorkstationHello("127.0.0.2")).rfind("IDWorkstation=", 0), 0u) << i;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // What the hellos asked for arrives within a second of the last one.
  int notices = 0, sections = 0;
  while (auto notice = console.Receive(1500ms)) {
    TEnStringList values(*notice);
    ASSERT_EQ(values.Values("TipoMessaggio"), "200") << *notice;
    ++notices;
    sections |= std::stoi(values.Values("Sections"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  RecordProperty("NoticesFor600Hellos", std::to_string(notices));
  EXPECT_GE(notices, 1);
  EXPECT_LE(notices, seconds + 2) << "in " << seconds << " s";
  // Workstations (4, POSTLOGIN=FALSE) and clients (64, every hello).
  EXPECT_EQ(sections, 4 | 64);
  Stop(*server);
  EXPECT_LT(Log().size(), 100u * 1024);
}

}  // namespace
}  // namespace qw
