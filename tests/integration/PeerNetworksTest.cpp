// The real server inside a network namespace of the test's own, spoken to from addresses of
// this machine (loopback) and from addresses outside its networks: a local route lets the
// test's peers use any address of 192.0.2.0/24 that no interface holds, so nothing leaves
// the namespace. Who may bill print jobs, who gets the operator list, and a resolver that
// never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::kRefused;
using test::ValueOf;

// Peers from these addresses are outside every network of the server's namespace.
constexpr const char* kOutsideRange = "192.0.2.0/24";
constexpr const char* kServerOutsideAddress = "192.0.2.1";

class PeerNetworksTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    if (!netns_.Why().empty()) GTEST_SKIP() << netns_.Why();
    ASSERT_TRUE(netns_.Exec({"ip", "route", "add", "local", kOutsideRange, "dev", "lo"}));
    ASSERT_TRUE(netns_.Enter());
    PrepareInstalledDataFolder();
  }
  void TearDown() override { netns_.Leave(); }

  void Settings(const std::string& lines) {
    test::WriteFile(Data("QuaywiseServer.ini"), "[CommandServer]\r\n" + lines);
  }
  // A peer from source, to the server's address that its own network reaches.
  FrameClient From(const std::string& source) {
    const bool outside = source.rfind("192.0.2.", 0) == 0;
    return FrameClient::Connect(CommandPort(), outside ? kServerOutsideAddress : "127.0.0.1",
                                source.c_str());
  }
  std::string Hello(FrameClient& c, int kind, const std::string& host,
                    const std::string& windows = "FALSE") {
    return c.Request("TipoMessaggio=13\r\nTipoClient=" + std::to_string(kind) +
                         "\r\nHostName=" + host + "\r\nWINDOWS=" + windows +
                         "\r\nVersione=" + (kind == 2 ? "401" : "450") + "\r\nPOSTLOGIN=TRUE",
                     30s);
  }
  std::vector<std::string> Row(const std::string& sql) {
    return test::FirstRow(DatabaseFile(), sql);
  }

  test::TestNetns netns_{test::TestNetns::kLoopbackOnly};
};

TEST_F(PeerNetworksTest, OnlyThisMachineAndConfiguredAddressesBillPrintJobs) {
  Settings("PrintBillingAddresses=192.0.2.8, 192.0.2.9\r\n");
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  FrameClient pc = From("192.0.2.5");
  ASSERT_EQ(Hello(pc, 1, "PC-A").find("ErrorMsg="), std::string::npos);
  const std::string login = pc.Request(
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-A\r\nIP=192.0.2.5\r\nLogin=demo2026"
      "\r\nPassword=" +
          ComputePasswordMD5("demo26"),
      30s);
  ASSERT_EQ(login.find("ErrorMsg="), std::string::npos) << login;
  const std::string id = ValueOf(login, "IDUser");
  const std::string balance = Row("Select Balance From Users Where IDUser=" + id).at(0);
  const std::string whose = "TipoMessaggio=17\r\nHost=PC-A";
  const std::string job = "TipoMessaggio=18\r\nIDUser=" + id +
                          "\r\nJobID=77\r\nPages=3\r\nPrinter=P1\r\nColorPrinting=False\r\n"
                          "Host=PC-A\r\nDocument=doc";

  // A stranger that says it is a print monitor, with the right version or not.
  for (const std::string version : {"401", "400"}) {
    FrameClient stranger = From("192.0.2.66");
    stranger.Request("TipoMessaggio=13\r\nTipoClient=2\r\nHostName=PM\r\nVersione=" + version, 30s);
    EXPECT_EQ(stranger.Request(whose), kRefused) << version;
    EXPECT_EQ(stranger.Request(job), kRefused) << version;
  }
  EXPECT_EQ(Row("Select Balance From Users Where IDUser=" + id).at(0), balance);
  EXPECT_EQ(Row("Select Count(*) From Prints").at(0), "0");

  // This machine, and an address the shop configured, are answered.
  FrameClient local = From("127.0.0.1");
  EXPECT_EQ(ValueOf(local.Request(whose), "IDUser"), id);
  FrameClient configured = From("192.0.2.9");
  EXPECT_EQ(ValueOf(configured.Request(whose), "IDUser"), id);
  EXPECT_EQ(configured.Request(job), "OK");
  EXPECT_EQ(Row("Select Count(*) From Prints").at(0), "1");
  Stop(*server);
  EXPECT_NE(Log().find("Request 18 refused from 192.0.2.66:"), std::string::npos) << Log();
}

TEST_F(PeerNetworksTest, TheOperatorListGoesToWorkstationsOfTheMachinesOwnNetworksOnly) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  FrameClient own = From("127.0.0.5");
  const std::string ownReply = Hello(own, 1, "PC-OWN");
  EXPECT_NE(ownReply.find("\r\nOperatore1.Password="), std::string::npos) << ownReply;
  FrameClient outside = From("192.0.2.70");
  const std::string outsideReply = Hello(outside, 1, "PC-FAR");
  EXPECT_EQ(outsideReply.find("ErrorMsg="), std::string::npos) << outsideReply;
  EXPECT_NE(outsideReply.find("\r\nAppCount="), std::string::npos) << outsideReply;
  EXPECT_EQ(outsideReply.find("Operatore1."), std::string::npos) << outsideReply;
  EXPECT_TRUE(outsideReply.ends_with("\r\nOperatoriCount=0\r\n")) << outsideReply;
  Stop(*server);

  // The shop may keep the list from every workstation.
  Settings("OperatorListToWorkstations=0\r\n");
  server = Start();
  FrameClient again = Connect(*server);
  ASSERT_TRUE(again.Valid());
  const std::string off = Hello(again, 1, "PC-OWN");
  EXPECT_EQ(off.find("Operatore1."), std::string::npos) << off;
  EXPECT_TRUE(off.ends_with("\r\nOperatoriCount=0\r\n")) << off;
  Stop(*server);
}

// A UDP socket that takes the resolver's questions and never answers them.
class SilentNameServer {
 public:
  explicit SilentNameServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(PeerNetworksTest, HellosWithAResolverThatNeverAnswersLeaveOtherPeersServed) {
  std::string unshare;
  if (!FindExecutable("unshare", &unshare)) GTEST_SKIP() << "unshare (util-linux) is missing";
  SilentNameServer dns("127.0.0.99");
  ASSERT_TRUE(dns.Bound());
  test::TempDir etc;
  const std::string resolvConf = etc / "resolv.conf";
  test::WriteFile(resolvConf, "nameserver 127.0.0.99\noptions timeout:5 attempts:2\n");
  // The server alone sees that resolv.conf: a mount namespace of its own.
  const std::vector<std::string> wrapper = {unshare,
                                            "--mount",
                                            "--propagation",
                                            "private",
                                            "sh",
                                            "-c",
                                            "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                            resolvConf};
  auto server = std::make_unique<test::ServerProcess>(std::vector<std::string>{}, Env(),
                                                      root_ / "output.txt", wrapper);
  FrameClient other = Connect(*server);
  ASSERT_TRUE(other.Valid());
  ASSERT_EQ(Hello(other, 1, "PC-OTHER").find("ErrorMsg="), std::string::npos);
  const std::string catalogue = "TipoMessaggio=14";
  ASSERT_EQ(other.Request(catalogue, 30s).rfind("ProductCategories=", 0), 0u);

  // A new Windows PC (its MAC is looked up), then hellos naming the existing PC: each
  // hello is answered, and the other peer in the meantime, within a second.
  std::vector<FrameClient> pcs;
  for (int i = 0; i < 4; ++i) {
    pcs.push_back(From("127.0.0.5"));
    const auto start = std::chrono::steady_clock::now();
    pcs.back().Send("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-SLOW\r\nWINDOWS=" +
                    std::string(i == 0 ? "TRUE" : "FALSE") + "\r\nVersione=450");
    other.Send(catalogue);
    auto answer = other.Receive(1s);
    ASSERT_TRUE(answer) << "hello " << i << ": the other peer waited over a second";
    EXPECT_EQ(answer->rfind("ProductCategories=", 0), 0u);
    auto hello = pcs.back().Receive(1s);
    ASSERT_TRUE(hello) << "hello " << i;
    EXPECT_NE(hello->find("IDWorkstation="), std::string::npos) << *hello;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  Stop(*server);
}

}  // namespace
}  // namespace qw
