#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "CommonQuaywise/ServerLock.h"
#include "gateway/BridgeEngine.h"
#include "gateway/GatewayMachine.h"
#include "gateway/GatewaySessionTraffic.h"
#include "gateway/SnoopMyNetwork.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/WebServerSwitch.h"
#include "support/DataFolder.h"
#include "support/TestNetns.h"

// The gateway on real adapters: the test's namespace is the gateway's, with "qwa" towards
// an internet namespace (203.0.113.1) and "qwl" towards a customer namespace
// (192.168.50.10). The customer pings the internet side through the engine alone: IP
// forwarding stays off in the gateway's namespace.
namespace qw {
namespace {

// The sessions' objects send through the engine's adapters.
class EngineTraffics : public TSessionTrafficMaker {
 public:
  explicit EngineTraffics(std::unique_ptr<TBridgeEngine>& engine) : engine_(engine) {}
  std::unique_ptr<TSessionTraffic> MakeSessionTraffic() override {
    TGatewaySessionTraffic::TOptions o;
    o.firewall.IsOwnAddress = [](uint32_t) { return false; };
    o.uploadSender = &engine_->InternetOut();
    o.downloadSender = &engine_->LanOut();
    return std::make_unique<TGatewaySessionTraffic>(std::move(o));
  }

 private:
  std::unique_ptr<TBridgeEngine>& engine_;
};

class RunningWebServer : public TWebServerSwitch {
 public:
  bool Running() override { return true; }
  void StartIfNeeded() override {}
};

class BridgeEngineNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gw_.Why().empty()) GTEST_SKIP() << gw_.Why();
    if (!FindExecutable("ping")) GTEST_SKIP() << "the ping program (iputils-ping) is missing";
    ASSERT_TRUE(Build()) << "building the namespaces failed at step " << failedStep_;
    ASSERT_TRUE(gw_.Enter());
    SessionTrafficMaker.Set(std::make_shared<EngineTraffics>(engine_));
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
    // The adapter list the engine start reads the adapters' addresses from.
    MyNetwork.Set(std::make_unique<TSnoopMyNetwork>());
  }
  void TearDown() override {
    {
      ServerLockGuard lock(ServerLock());
      if (ConnectionManager.Exists())
        while (ConnectionManager->Count() > 0) ConnectionManager->Remove(0);
    }
    engine_.reset();
    MyNetwork.Reset();
    ConnectionManager.Reset();
    SessionTrafficMaker.Clear();
    gw_.Leave();
  }

  bool Step(std::vector<std::string> argv) {
    if (test::TestNetns::Run(argv)) return true;
    std::string line;
    for (const auto& a : argv) line += a + " ";
    failedStep_ = line;
    return false;
  }
  bool Build() {
    for (const test::TestNetns* ns : {&inetNs_, &custNs_})
      if (!ns->Why().empty()) {
        failedStep_ = ns->Why();
        return false;
      }
    const std::string gw = gw_.Name();
    const std::string& inet = inetNs_.Name();
    const std::string& cust = custNs_.Name();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", gw, "link", "set", "qwb", "netns", inet},
        {"ip", "-n", inet, "addr", "add", "203.0.113.1/24", "dev", "qwb"},
        {"ip", "-n", inet, "link", "set", "qwb", "up"},
        {"ip", "-n", gw, "addr", "add", "203.0.113.2/24", "dev", "qwa"},
        {"ip", "-n", gw, "route", "add", "default", "via", "203.0.113.1"},
        {"ip", "-n", gw, "link", "add", "qwl", "type", "veth", "peer", "name", "qwc", "netns",
         cust},
        {"ip", "-n", gw, "addr", "add", "192.168.50.1/24", "dev", "qwl"},
        {"ip", "-n", gw, "link", "set", "qwl", "up"},
        {"ip", "-n", cust, "addr", "add", "192.168.50.10/24", "dev", "qwc"},
        {"ip", "-n", cust, "link", "set", "qwc", "up"},
        {"ip", "-n", cust, "route", "add", "default", "via", "192.168.50.1"},
        {"ip", "netns", "exec", gw, "sysctl", "-qw", "net.ipv4.ip_forward=0"},
    };
    return std::all_of(steps.begin(), steps.end(), [this](const auto& s) { return Step(s); });
  }

  // Echo replies the customer gets from the internet side: three requests a second and
  // so many answers as come within the second after them.
  int PingsAnswered() { return Ping({"-c", "3", "-i", "0.2", "-W", "1"}); }
  // Whether one reply comes at all: a request a second until one is answered, for as long
  // as a busy machine may need.
  bool PingAnswered() { return Ping({"-c", "1", "-w", "15"}) > 0; }
  int Ping(std::vector<std::string> options) {
    std::vector<std::string> command = {"ping", "-n"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("203.0.113.1");
    std::string out;
    custNs_.Exec(command, &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("(\\d+) received")) ? std::stoi(m[1]) : -1;
  }

  void StartEngine() {
    auto ports = std::make_unique<TSnoopBridgePorts>();
    const auto names = ports->AdapterNames();
    const auto at = [&](const char* n) {
      return static_cast<int32_t>(std::find(names.begin(), names.end(), n) - names.begin());
    };
    const int32_t wan = at("qwa"), lan = at("qwl");
    ASSERT_LT(wan, static_cast<int32_t>(names.size()));
    ASSERT_LT(lan, static_cast<int32_t>(names.size()));
    engine_ =
        std::make_unique<TBridgeEngine>(std::move(ports), std::make_unique<TSystemGatewayMachine>(),
                                        std::make_shared<RunningWebServer>(), nullptr);
    TBridgeSettings settings;
    settings.HotspotEnabled = true;
    engine_->Start(wan, lan, settings);
    ASSERT_TRUE(engine_->Active());
    ASSERT_NE(engine_->InternetGatewayMac(), TMacAddress{});
  }

  test::ScopedDataFolder data_;
  test::TestNetns gw_;
  // The internet side and the customer.
  test::TestNetns inetNs_{test::TestNetns::kLoopbackOnly}, custNs_{test::TestNetns::kLoopbackOnly};
  std::string failedStep_;
  std::unique_ptr<TBridgeEngine> engine_;
};

TEST_F(BridgeEngineNetnsTest, ACustomerReachesTheInternetSideOnlyWhileLoggedIn) {
  StartEngine();
  EXPECT_EQ(PingsAnswered(), 0);

  TConnectedUser* session = nullptr;
  {
    ServerLockGuard lock(ServerLock());
    auto s = std::make_unique<TConnectedUser>();
    s->HostOctet = 10;
    s->IP = "192.168.50.10";
    s->MACAddress = "00-00-00-00-00-00";
    s->ConncectionType = 1;
    session = s.get();
    ConnectionManager->Add(std::move(s));
  }
  EXPECT_TRUE(PingAnswered());
  {
    ServerLockGuard lock(ServerLock());
    // Requests and replies of at least one exchange, 98 bytes each on the wire.
    EXPECT_GE(session->TrafficoGeneratoByte, 2 * 98);
    // The customer's MAC was learnt from its frames (answers go to it).
    EXPECT_NE(engine_->HostMac(10), TMacAddress{});
    ConnectionManager->Remove(0);
  }
  EXPECT_EQ(PingsAnswered(), 0);
}

}  // namespace
}  // namespace qw
