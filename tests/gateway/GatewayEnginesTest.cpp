// The gateway's start and stop steps inside a sequence of their own: what the sessions see
// of the gateway while it exists and once the stop sequence has freed it.
#include "gateway/GatewayEngines.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "gateway/BridgeEngine.h"
#include "service/EngineSequence.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/WebServerSwitch.h"
#include "support/DataFolder.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

class GatewayEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineLoop(&loop_);
    ServerConfig.Set(std::make_unique<TServerConfig>());
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
    sequence_.AttachStart(StartStepId::Database, [] { return true; });
    sequence_.AttachStart(StartStepId::Listening, [] { return true; });
  }
  void TearDown() override {
    sequence_.ServerEngineStop();
    ConnectionManager.Reset();
    ServerConfig.Reset();
    SetEngineLoop(nullptr);
  }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  TEngineSequence sequence_;
};

// A web server that does not run until it is started.
class CountingWebServer : public TWebServerSwitch {
 public:
  bool Running() override { return false; }
  void StartIfNeeded() override { ++starts; }
  int starts = 0;
};

TEST_F(GatewayEnginesTest, TheSessionsSeeTheGatewayUntilTheStopFreesIt) {
  auto web = std::make_shared<CountingWebServer>();
  const int& webStarts = web->starts;
  TScopedHook<TWebServerSwitch> webSwitch(WebServerSwitch, web);
  AttachGatewayEngines(sequence_);
  ServerConfig->HotspotEnabled = false;
  ServerConfig->UsePayPal = true;  // the web server is wanted, the gateway is not
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
  ASSERT_TRUE(BridgeEngine.Exists());
  EXPECT_EQ(webStarts, 1);
  // Switching the RADIUS servers on wants the web server too.
  ConnectionManager->SetActive(true);
  EXPECT_EQ(webStarts, 2);
  ASSERT_NE(GatewayLink.Get(), nullptr);
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_FALSE(CustomersLanActive());
  }
  {
    // Sessions opened now carry the gateway's traffic objects.
    ServerLockGuard lock(ServerLock());
    TConnectedUser session;
    EXPECT_NE(session.Traffic(), nullptr);
  }

  sequence_.ServerEngineStop();
  EXPECT_FALSE(BridgeEngine.Exists());
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(LockedBridgeEngine(), nullptr);
    TConnectedUser session;
    EXPECT_EQ(session.Traffic(), nullptr);
  }
  EXPECT_EQ(GatewayLink.Get(), nullptr);
  ServerLockGuard lock(ServerLock());
  EXPECT_FALSE(CustomersLanActive());
  EXPECT_TRUE(CustomersLanAddress().empty());
}

// The adapter settings name adapters by MAC, in any of the usual spellings; the start
// opens the capture at that adapter's place in the capture list.
TEST(GatewayCaptureIndex, TheAdapterWhoseMacTheSettingNamesIsChosen) {
  test::TestNetns netns;
  if (!netns.Why().empty()) GTEST_SKIP() << netns.Why();
  ASSERT_TRUE(netns.Exec({"ip", "link", "set", "qwa", "address", "02:00:00:00:0a:01"}));
  ASSERT_TRUE(netns.Exec({"ip", "link", "set", "qwb", "address", "02:00:00:00:0b:02"}));
  ASSERT_TRUE(netns.Enter());
  const std::vector<std::string> names = {"missing0", "qwa", "qwb"};
  const struct {
    std::string mac;
    int32_t index;
  } cases[] = {
      {"02-00-00-00-0B-02", 2},
      {"02:00:00:00:0a:01", 1},
      {"020000000b02", 2},
      {"02-00-00-00-0C-03", -1},
      {"", -1},
      {"not a mac", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CaptureIndexOfMac(names, c.mac), c.index) << c.mac;
}

}  // namespace
}  // namespace qw
