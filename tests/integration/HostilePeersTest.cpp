// The real server on TCP 9393 beside peers that flood, trickle, bomb, hoard descriptors,
// guess passwords and smuggle line breaks.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/MessageFrame.h"
#include "support/FrameClient.h"
#include "support/Occurrences.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

using test::kRefused;
// A console request that an unannounced connection is refused: cheap, and answered.
const std::string kPing = "TipoMessaggio=246\r\nDebugLevel=0";

// The peak resident memory of a process so far, in bytes.
size_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// The processor time a process has used so far (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class HostilePeersTest : public test::ServerFixture {
 protected:
  void SetUp() override { PrepareInstalledDataFolder(); }

  // [CommandServer] settings for the next start.
  void Settings(const std::string& lines) {
    test::WriteFile(Data("QuaywiseServer.ini"), "[CommandServer]\r\n" + lines);
  }
  // A first start creates the database; then the desk operator is added to it.
  void CreateDatabaseWithOperator(const std::string& login, const std::string& password) {
    {
      auto first = Start();
      ASSERT_TRUE(Connect(*first).Valid());
      Stop(*first);
    }
    AddDeskOperator(login, password);
  }
};

TEST_F(HostilePeersTest, FloodingPeersLeaveAnHonestOneServedAndTheLogShort) {
  auto server = Start();
  FrameClient honest = Connect(*server);
  ASSERT_TRUE(honest.Valid());
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += FrameMessage(kPing);
  std::vector<FrameClient> flooders;
  for (int i = 0; i < 4; ++i) flooders.push_back(Connect(*server));
  std::vector<std::thread> senders;
  for (FrameClient& f : flooders) senders.emplace_back([&] { f.SendRaw(flood); });
  std::this_thread::sleep_for(100ms);
  // Served within the protocol's own 5 s budget while they flood.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(honest.Request(kPing, 5s), kRefused);
  for (FrameClient& f : flooders) f.Close();  // their unread replies end their senders
  for (std::thread& t : senders) t.join();
  Stop(*server);
  // However many of the 80,005 were read before the flooders left: one line, then the count
  // when the burst closes.
  std::string log = Log();
  EXPECT_EQ(test::Occurrences(log, "Request 246 refused from 127.0.0.1:"), 1u)
      << log.substr(0, 2000);
  EXPECT_EQ(
      test::Occurrences(log, "Requests 246 refused from 127.0.0.1 (not a console connection): "),
      1u)
      << log.substr(0, 2000);
  EXPECT_LT(log.size(), 20000u);
}

TEST_F(HostilePeersTest, UnfinishedFramesOfOnePeerDoNotEvictAnothersPieces) {
  auto server = Start();
  FrameClient slowloris = Connect(*server);
  FrameClient pieces = Connect(*server);
  ASSERT_TRUE(pieces.Valid());
  const std::string frame = FrameMessage(kPing);
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    slowloris.SendRaw("MSGLENGTH=100\r\nTipoMessaggio=235");
    pieces.SendRaw(frame.substr(0, 5));
    std::this_thread::sleep_for(1ms);
    slowloris.SendRaw("MSGLENGTH=100\r\nTipoMessaggio=235");
    pieces.SendRaw(frame.substr(5, 12));
    std::this_thread::sleep_for(1ms);
    pieces.SendRaw(frame.substr(17));
    if (pieces.Receive(5s) == kRefused) ++answered;
  }
  EXPECT_EQ(answered, 200);
  Stop(*server);
}

TEST_F(HostilePeersTest, ALineFeedBombCostsItsBytesAndDoesNotStallOthers) {
  auto server = Start();
  FrameClient honest = Connect(*server);
  ASSERT_EQ(honest.Request(kPing), kRefused);
  std::this_thread::sleep_for(300ms);
  const size_t idlePeak = PeakMemory(server->Pid());
  ASSERT_GT(idlePeak, 0u);

  FrameClient bomber = Connect(*server);
  const double cpuBefore = CpuSeconds(server->Pid());
  std::string body = kPing + "\r\n" + std::string(kMaxFrameBody - kPing.size() - 2, '\n');
  std::thread bomb([&] { bomber.SendRaw(FrameMessage(body)); });
  // Others are served while the bomb arrives and is handled.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(honest.Request(kPing, 5s), kRefused);
    std::this_thread::sleep_for(20ms);
  }
  bomb.join();
  // The bomb was an ordinary request after all. The wait only bounds the test, however busy
  // the machine: what the bomb costs is measured by bench/LineFeedFrameBench.
  EXPECT_EQ(bomber.Receive(120s), kRefused);
  RecordProperty("BombServerCpuSeconds", std::to_string(CpuSeconds(server->Pid()) - cpuBefore));
  EXPECT_EQ(honest.Request(kPing, 5s), kRefused);
  const size_t growth = PeakMemory(server->Pid()) - idlePeak;
  // Its 16 MiB, an offset every 16 lines and the sanitizer's own bookkeeping (about 95 MiB
  // in all); before, a string per line took over 800 MB.
  EXPECT_LT(growth, 200u << 20) << "peak grew by " << (growth >> 20) << " MiB";
  RecordProperty("PeakGrowthMiB", std::to_string(growth >> 20));
  Stop(*server);
}

TEST_F(HostilePeersTest, UnfinishedFramesOfAllPeersStayWithinTheirBudget) {
  Settings("PendingMessagesLimitMB=32\r\n");
  // The sanitizer's quarantine would keep every freed buffer of the refused peers and count
  // it as the server's: a small one measures what the server holds.
  auto env = Env();
  const char* asan = ::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=8";
  auto server =
      std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env, root_ / "output.txt");
  FrameClient honest = Connect(*server);
  ASSERT_EQ(honest.Request(kPing), kRefused);
  std::this_thread::sleep_for(300ms);
  const size_t idlePeak = PeakMemory(server->Pid());
  ASSERT_GT(idlePeak, 0u);

  // Sixteen peers, each 15 MiB into a frame of 16 MiB, from addresses of their own.
  constexpr int kHoarders = 16;
  const std::string start = "MSGLENGTH=" + std::to_string(16u << 20) + "\r\nTipoMessaggio=235\r\n";
  const std::string chunk(1 << 20, 'x');
  std::vector<FrameClient> hoarders;
  for (int i = 0; i < kHoarders; ++i)
    hoarders.push_back(
        FrameClient::ConnectFrom(CommandPort(), "127.0.1." + std::to_string(10 + i)));
  std::vector<std::thread> senders;
  for (FrameClient& h : hoarders)
    senders.emplace_back([&h, &start, &chunk] {
      try {
        h.SendRaw(start);
        for (int m = 0; m < 15; ++m) h.SendRaw(chunk);
      } catch (const std::exception&) {
        // closed by the server
      }
    });
  // An honest peer is served meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(honest.Request(kPing, 10s), kRefused);
  for (std::thread& t : senders) t.join();
  size_t closed = 0;
  for (FrameClient& h : hoarders) closed += h.ClosedByPeer(5s) ? 1 : 0;
  // Two whole 15 MiB pieces fit in 32 MiB; every peer that would add more is refused.
  EXPECT_GE(closed, static_cast<size_t>(kHoarders - 2));
  const size_t growth = PeakMemory(server->Pid()) - idlePeak;
  RecordProperty("PeakGrowthMiB", std::to_string(growth >> 20));
  // What is held: two pieces and their buffers; all sixteen pieces would be 240 MiB.
  EXPECT_LT(growth, 160u << 20) << "peak grew by " << (growth >> 20) << " MiB";
  EXPECT_EQ(honest.Request(kPing, 10s), kRefused);
  hoarders.clear();
  Stop(*server);
  const std::string log = Log();
  EXPECT_NE(log.find("disconnected: unfinished messages of all clients over 32 MiB "
                     "(PendingMessagesLimitMB)"),
            std::string::npos)
      << log.substr(0, 3000);
}

TEST_F(HostilePeersTest, AThousandSilentConnectionsUnderALowDescriptorLimit) {
  // All from one address: this is about descriptors, not the cap per address.
  Settings("SilentConnectionSeconds=2\r\nMaxConnectionsPerAddress=0\r\n");
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 1200) {
    rlimit raised = mine;
    raised.rlim_cur = std::min<rlim_t>(1200, mine.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < 1200) GTEST_SKIP() << "cannot open 1000 connections here";
  }
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  // The server gets far fewer descriptors than the silent peers want.
  rlimit low{200, 200};
  ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<FrameClient> silent;
  for (int i = 0; i < 1000; ++i) {
    auto c = FrameClient::ConnectWithin(CommandPort(), 2s);
    ASSERT_TRUE(c) << i << " running=" << server->Running() << "\n" << Log() << Output();
    silent.push_back(std::move(*c));
  }
  // Refused ones are told at once, the rest once they have said nothing for 2 s: then the
  // server is there for a client that speaks.
  std::optional<std::string> reply;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    auto connected = FrameClient::ConnectWithin(CommandPort(), 2s);
    ASSERT_TRUE(connected) << "running=" << server->Running() << "\n" << Log() << Output();
    FrameClient c = std::move(*connected);
    c.Send(kPing);
    reply = c.Receive(2s);
    if (!reply) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply, kRefused);
  size_t closed = 0;
  for (FrameClient& c : silent) closed += c.ClosedByPeer(3s) ? 1 : 0;
  EXPECT_EQ(closed, silent.size());
  silent.clear();
  ::setrlimit(RLIMIT_NOFILE, &mine);
  Stop(*server);
  std::string log = Log();
  EXPECT_EQ(
      test::Occurrences(log, "connections open (the descriptor limit leaves room for no more)"), 1u)
      << log.substr(0, 3000);
  EXPECT_EQ(test::Occurrences(log, "Connections refused from 127.0.0.1: "), 1u)
      << log.substr(0, 3000);
  EXPECT_EQ(test::Occurrences(log, "disconnected: nothing received within 2 s"), 1u);
}

TEST_F(HostilePeersTest, GuessingOperatorPasswordsIsThrottledAndLoggedOncePerBurst) {
  Settings("OperatorCheckFailures=3\r\nOperatorCheckLockoutSeconds=2\r\n");
  CreateDatabaseWithOperator("desk", "password");
  auto server = Start();
  FrameClient guesser = Connect(*server);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(
        guesser.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=guess" + std::to_string(i)),
        "IDOperator=-1");
  // Paused: even the right password fails from this address for now.
  EXPECT_EQ(guesser.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=password"),
            "IDOperator=-1");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(guesser.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=password"),
            "IDOperator=5");
  Stop(*server);
  std::string log = Log();
  EXPECT_EQ(test::Occurrences(log, "Failed operator check from 127.0.0.1 (login \"desk\")"), 1u)
      << log;
  EXPECT_EQ(test::Occurrences(log, "Failed operator checks from 127.0.0.1: "), 1u) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos);
  // The seeded default password is still in use: said at start, at level 0.
  EXPECT_EQ(test::Occurrences(log, "\"Operator \"desk\" still has the default password"), 1u)
      << log;
  EXPECT_NE(log.find("change it before the consoles are used\",\"0\""), std::string::npos);
}

TEST_F(HostilePeersTest, ALoneLineBreakInATracedValueStaysInsideTheTraceLine) {
  CreateDatabaseWithOperator("desk", "s3cret pass");
  auto server = Start();
  FrameClient console = Connect(*server);
  console.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=1");
  ASSERT_EQ(console.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=s3cret pass"),
            "IDOperator=5");
  console.Send("TipoMessaggio=246\r\nDebugLevel=2");
  // Tracing is on once the console's next message comes back to it as a trace line.
  console.Send("TipoMessaggio=246\r\nDebugLevel=2");
  ASSERT_EQ(console.Receive(30s),
            "TipoMessaggio=245\r\nMsg=***RECEIVED : TipoMessaggio=246\xA7"
            "DebugLevel=2");
  FrameClient ws = Connect(*server);
  ws.Send("TipoMessaggio=300\r\nHostName=pc\rIDManager=7\nTipoMessaggio=200");
  auto trace = console.Receive();
  ASSERT_TRUE(trace);
  EXPECT_EQ(*trace,
            "TipoMessaggio=245\r\nMsg=***RECEIVED : TipoMessaggio=300\xA7HostName=pc\xA7"
            "IDManager=7\xA7TipoMessaggio=200");
  TEnStringList seen(*trace);
  EXPECT_EQ(seen.Count(), 2);
  EXPECT_EQ(seen.IndexOfName("IDManager"), -1);
  Stop(*server);
}

TEST_F(HostilePeersTest, SighupIsIgnoredWithOneLogLine) {
  auto server = Start();
  FrameClient c = Connect(*server);
  ASSERT_EQ(c.Request(kPing), kRefused);
  server->Signal(SIGHUP);
  server->Signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(c.Request(kPing), kRefused);
  Stop(*server);
  EXPECT_EQ(test::Occurrences(Log(), "SIGHUP ignored"), 1u) << Log();
}

}  // namespace
}  // namespace qw
