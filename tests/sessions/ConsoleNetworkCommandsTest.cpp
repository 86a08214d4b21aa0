// The consoles' network requests in a network namespace of the test's own, two adapters
// joined by a veth: Wake-on-LAN packets as a receiver behind the veth sees them, the host
// firewall's table switched beside a table of someone else's, and the ping's list of the
// LAN's neighbours.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/WakeOnLan.h"
#include "ConsoleSupport.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "sessions/ConsoleNetworkCommands.h"
#include "sessions/ConsoleWorkstationCommands.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class ConsoleNetworkCommandsTest : public test::ConsoleServerTest {
 protected:
  void Register(TSocketsManager& server) override {
    RegisterConsoleWorkstationCommands(server);
    RegisterConsoleNetworkCommands(server);
  }
  // The server, its engine thread and the test's clients live in the namespace: qwa
  // 10.77.0.1 and qwb 10.77.0.2, the LAN's two ends. No default route: a name look-up
  // fails at once instead of waiting for a server it cannot reach.
  void BeforeServer() override {
    netns_ = std::make_unique<test::TestNetns>();
    if (!netns_->Why().empty()) GTEST_SKIP() << netns_->Why();
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"ip", "addr", "add", "10.77.0.1/24", "dev", "qwa"},
          {"ip", "addr", "add", "10.77.0.2/24", "dev", "qwb"},
          {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
          {"sysctl", "-qw", "net.ipv4.conf.qwb.rp_filter=0"},
          {"sysctl", "-qw", "net.ipv4.conf.qwb.accept_local=1"}})
      ASSERT_TRUE(netns_->Exec(step)) << step[0] << " " << step[1] << " " << step[2];
    ASSERT_TRUE(netns_->Enter());
  }
  void TearDown() override {
    ConsoleServerTest::TearDown();
    netns_.reset();
  }

  // A UDP receiver on port 32767 of qwb only (a broadcast's copy looped back on the
  // sender's side is not counted).
  UniqueFd WakeReceiver() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.Valid());
    const char device[] = "qwb";
    EXPECT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(32767);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);
    return fd;
  }
  // The next packet within wait; empty when none came.
  static std::vector<uint8_t> NextPacket(const UniqueFd& fd, std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buffer(512);
    const ssize_t n = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  void AddPc(const std::string& name, const char* mac) {
    const int32_t id = AddWorkstation(name);
    Db().ExecSQL("Update Workstations Set MacAddress=? Where IDWorkstation=?",
                 {mac ? TDbParam(std::string(mac)) : TDbParam(), id});
  }

  std::unique_ptr<test::TestNetns> netns_;
};

// The packets' pace is the same on either database: the rows are read once, on one.
class ConsoleWakeOnLanTest : public ConsoleNetworkCommandsTest {};

TEST_P(ConsoleWakeOnLanTest, WakeOnLanSendsOnePacketPerPcInTurnAfterTheReply) {
  AddPc("PC-A", "00-11-22-33-44-01");
  AddPc("PC-NOMAC", nullptr);
  AddPc("PC-B", "00:11:22:33:44:02");
  AddPc("PC-ZERO", "00-00-00-00-00-00");
  AddPc("PC-C", "00-11-22-33-44-03");
  // The broadcast leaves through qwa.
  ASSERT_TRUE(test::TestNetns::Run({"ip", "route", "add", "default", "dev", "qwa"}));
  UniqueFd receiver = WakeReceiver();
  FrameClient desk = Console(3);
  desk.Send("TipoMessaggio=240\r\nIDWorkstation=0");
  EXPECT_EQ(NextNot200(desk, 5s), "Ok");
  // Another console request is served while the packets go out.
  desk.Send("TipoMessaggio=235");
  EXPECT_EQ(NextNot200(desk, 5s), "OK");
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> first = NextPacket(receiver, 10s);
  if (!first.empty()) packets.push_back(first);
  // The answer came before the last packet: at most two are in by now.
  for (std::vector<uint8_t> p; !(p = NextPacket(receiver, 1ms)).empty();) packets.push_back(p);
  EXPECT_LE(packets.size(), 2u) << "the console waited for the packets";
  while (packets.size() < 3) {
    std::vector<uint8_t> p = NextPacket(receiver, 10s);
    if (p.empty()) break;
    packets.push_back(p);
  }
  ASSERT_EQ(packets.size(), 3u);
  const char* macs[] = {"00-11-22-33-44-01", "00:11:22:33:44:02", "00-11-22-33-44-03"};
  for (size_t i = 0; i < 3; ++i) {
    const WakeOnLanPacket expected = BuildWakeOnLanPacket(macs[i]);
    EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), expected.begin(), expected.end()))
        << "packet " << i;
  }
  // One interval more: a fourth would have come by then.
  EXPECT_TRUE(NextPacket(receiver, 1600ms).empty()) << "a PC without a valid MAC was woken";
}

TEST_P(ConsoleNetworkCommandsTest, TheFirewallSwitchTouchesOnlyOurTable) {
  if (!FindExecutable("nft")) GTEST_SKIP() << "nft is not installed (package nftables)";
  auto nft = [](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return RunProcess(args).exitCode;
  };
  ASSERT_EQ(nft({"add", "table", "inet", "shop_own"}), 0);
  ASSERT_EQ(nft({"add", "chain", "inet", "shop_own", "keep"}), 0);
  FrameClient desk = Console(4);
  desk.Send("TipoMessaggio=252\r\nstate=true");
  EXPECT_EQ(NextNot200(desk, 15s), "OK");
  EXPECT_EQ(nft({"list", "table", "inet", kFirewallTable}), 0);
  desk.Send("TipoMessaggio=252\r\nstate=FALSE");
  EXPECT_EQ(NextNot200(desk, 15s), "OK");
  EXPECT_NE(nft({"list", "table", "inet", kFirewallTable}), 0);
  EXPECT_EQ(nft({"list", "chain", "inet", "shop_own", "keep"}), 0);
  // Without nft the console hears that nothing changed.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  desk.Send("TipoMessaggio=252\r\nstate=TRUE");
  const auto reply = NextNot200(desk, 15s);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(reply, "ErrorMsg=Error in command executing ! Source : RequestSetFirewallState");
  EXPECT_NE(nft({"list", "table", "inet", kFirewallTable}), 0);
}

TEST_P(ConsoleNetworkCommandsTest, ThePingKeepsTheLansNeighboursInTheConfiguration) {
  ASSERT_TRUE(test::TestNetns::Run({"ip", "neigh", "add", "10.77.0.5", "lladdr",
                                    "02:00:00:00:00:05", "dev", "qwa", "nud", "permanent"}));
  ASSERT_TRUE(test::TestNetns::Run({"ip", "neigh", "add", "10.77.0.6", "lladdr",
                                    "02:00:00:00:00:06", "dev", "qwa", "nud", "permanent"}));
  {
    ServerLockGuard lock(ServerLock());
    ServerConfig->NetworkList = {"OLD-MACHINE"};
  }
  FrameClient desk = Console(5);
  desk.Send("TipoMessaggio=235");
  EXPECT_EQ(NextNot200(desk, 20s), "OK");
  std::vector<std::string> listed;
  {
    ServerLockGuard lock(ServerLock());
    listed = ServerConfig->NetworkList;
  }
  EXPECT_EQ(listed.size(), 2u);
  for (const char* address : {"10.77.0.5", "10.77.0.6"})
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const std::string& name) {
      return name == address || ResolveHostIP(name) == address;
    })) << address;
  const std::string ini = test::ReadFile(data_.File("QuaywiseServer.ini"));
  EXPECT_NE(ini.find("NumPc=2"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("OLD-MACHINE"), std::string::npos) << ini;
}

QW_DATABASE_TEST_P(ConsoleNetworkCommandsTest);
INSTANTIATE_TEST_SUITE_P(Embedded, ConsoleWakeOnLanTest, ::testing::Values(kDbEmbedded),
                         ::qw::test::KindName);

}  // namespace
}  // namespace qw
