// The public address found at engine start through the transports the service installs:
// the users web service first, then the address page; a python3 stub on loopback stands in
// for both.
#include <gtest/gtest.h>

#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerConfig.h"
#include "service/ConfigurationSteps.h"
#include "support/DataFolder.h"
#include "support/OutsidePeers.h"
#include "support/ShopEnvironment.h"

namespace qw {
namespace {

class PublicAddressTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ServerConfig.Set(std::make_unique<TServerConfig>(
        test::ShopEnvironment(data_.DataFolder(), data_.DataFolder())));
    stub_ = std::make_unique<test::WebServiceStub>(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    ResetPublicAddressForTests([] { return true; });
  }
  void TearDown() override {
    ResetPublicAddressForTests();
    ServerConfig.Reset();
  }

  test::ScopedDataFolder data_;
  test::TempDir dir_;
  std::unique_ptr<test::WebServiceStub> stub_;
};

TEST_F(PublicAddressTransportTest, TheServiceTellsTheAddress) {
  ServerConfig->UsersWebServiceURL = stub_->Url("/ip/203.0.113.77");
  ServerConfig->UsersWebServiceNamespace = "http://users.test/ws/";
  ServerConfig->PublicAddressPage = stub_->Url("/page/198.51.100.20");
  LoadNetworkSettingsAtEngineStart();
  EXPECT_EQ(ServerConfig->PublicServerAddress, "203.0.113.77");
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u) << "the page is not asked once the service answered";
  EXPECT_EQ(requests[0].soapAction, "\"http://users.test/ws/GetMyIpAddress\"");
}

TEST_F(PublicAddressTransportTest, AFaultingServiceLeavesItToThePage) {
  ServerConfig->UsersWebServiceURL = stub_->Url("/fault/busy");
  ServerConfig->UsersWebServiceNamespace = "http://users.test/ws/";
  ServerConfig->PublicAddressPage = stub_->Url("/page/198.51.100.20");
  LoadNetworkSettingsAtEngineStart();
  EXPECT_EQ(ServerConfig->PublicServerAddress, "198.51.100.20");
  EXPECT_EQ(stub_->Requests().size(), 2u);
}

TEST_F(PublicAddressTransportTest, NoSettingNoTrafficAndLocalhost) {
  LoadNetworkSettingsAtEngineStart();
  EXPECT_EQ(ServerConfig->PublicServerAddress, "localhost");
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(PublicAddressTransportTest, TheSettingWinsOverAnyLookup) {
  test::WriteFile(data_.File("QuaywiseServer.ini"), "[Misc]\r\nPublicServerAddress=192.0.2.9\r\n");
  ServerConfig->UsersWebServiceURL = stub_->Url("/ip/203.0.113.77");
  ServerConfig->UsersWebServiceNamespace = "http://users.test/ws/";
  LoadNetworkSettingsAtEngineStart();
  EXPECT_EQ(ServerConfig->PublicServerAddress, "192.0.2.9");
  EXPECT_TRUE(stub_->Requests().empty());
}

}  // namespace
}  // namespace qw
