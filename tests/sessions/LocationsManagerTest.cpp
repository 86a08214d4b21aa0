// The locations manager on a real embedded database.
#include "sessions/LocationsManager.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "datastore/dmDBCommon.h"
#include "support/DataFolder.h"
#include "support/EmbeddedDatabase.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

namespace qw {
namespace {

class LocationsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(database_.Connect()); }

  void Add(int id, const std::string& nas, bool localLan, bool staticIp,
           const std::string& host = "", int deviceType = 0) {
    database_.AddLocation(id, nas, localLan, staticIp, host, deviceType);
  }
  std::unique_ptr<TLocationsManager> Manager() {
    return std::make_unique<TLocationsManager>(
        db_, "192.168.1.1", [] { return std::string("203.0.113.7"); },
        [](const std::string& host) { return host == "router.example" ? "198.51.100.2" : ""; });
  }

  test::ScopedDataFolder data_;
  test::ScopedEmbeddedDatabase database_{data_};
  TdmDBCommon* db_ = &database_.Db();
};

TEST_F(LocationsManagerTest, LookupsIgnoreCaseAndAnswerUnknownIdentifiers) {
  Add(1, "Beach-NAS", false, false, "", 2);
  Add(2, "shop", true, false);
  auto m = Manager();
  ASSERT_EQ(m->Count(), 2);
  EXPECT_EQ(m->IndexOfNAS("beach-nas"), m->IndexOfNAS("BEACH-NAS"));
  EXPECT_GE(m->IndexOfNAS("beach-nas"), 0);
  EXPECT_EQ(m->IndexOfNAS("nowhere"), -1);
  EXPECT_EQ(m->GetDeviceType("BEACH-nas"), 2);
  EXPECT_EQ(m->GetDeviceType("nowhere"), -1);
  EXPECT_EQ(m->IndexOfID(2), m->IndexOfNAS("SHOP"));
  EXPECT_EQ(m->IndexOfID(9), -1);
  EXPECT_EQ(m->Location(m->IndexOfID(1)).IP3, "60");
  // A remote site reaches the public address; the LAN and unknown ones the local one.
  EXPECT_EQ(m->GetServerAddressFor("beach-nas"), "203.0.113.7");
  EXPECT_EQ(m->GetServerAddressFor("shop"), "192.168.1.1");
  EXPECT_EQ(m->GetServerAddressFor("nowhere"), "192.168.1.1");
}

TEST_F(LocationsManagerTest, ReloadKeepsObjectsDropsGoneRowsAndForgetsLearnedAddresses) {
  Add(1, "a", true, false);
  Add(2, "b", true, false);
  Add(3, "c", true, true, "router.example");
  auto m = Manager();
  // Two LAN locations without a static address: the later one in table order wins.
  EXPECT_EQ(m->LanIndex(), m->IndexOfID(2));
  EXPECT_EQ(m->Location(m->IndexOfID(3)).CurrentAddress, "198.51.100.2");

  m->SetLearnedAddress("B", "192.168.1.40");
  m->SetLearnedAddress("c", "192.168.1.41");   // static: not learned
  m->SetLearnedAddress("zz", "192.168.1.42");  // unknown: nothing
  EXPECT_EQ(m->Location(m->IndexOfID(2)).CurrentAddress, "192.168.1.40");
  EXPECT_EQ(m->Location(m->IndexOfID(3)).CurrentAddress, "198.51.100.2");

  const TLocation* kept = &m->Location(m->IndexOfID(1));
  db_->ExecSQL("DELETE FROM Locations WHERE IDLocation=2");
  db_->ExecSQL("UPDATE Locations SET Description='renamed' WHERE IDLocation=1");
  Add(4, "d", false, false);
  m->Reload();
  EXPECT_EQ(m->Count(), 3);
  EXPECT_EQ(m->IndexOfID(2), -1);
  EXPECT_EQ(m->IndexOfNAS("b"), -1);
  EXPECT_EQ(&m->Location(m->IndexOfID(1)), kept);
  EXPECT_EQ(kept->Description, "renamed");
  EXPECT_GE(m->IndexOfID(4), 0);
  EXPECT_EQ(m->LanIndex(), m->IndexOfID(1));
  EXPECT_EQ(m->Location(m->IndexOfID(1)).CurrentAddress, "");
}

class PushRouterConfigTest : public LocationsManagerTest {
 protected:
  void SetUp() override {
    LocationsManagerTest::SetUp();
    ServerConfig.Set(std::make_unique<TServerConfig>());
    ServerConfig->PublicServerAddress = "203.0.113.9";
    ServerConfig->RadiusSharedSecret = "s3cret";
    ServerConfig->RouterScriptURL = "https://setup.example/wrtcfg.asp";
    ServerConfig->LogURL = true;
    std::filesystem::create_directories(data_.File("Scripts"));
    std::filesystem::copy_file(test::SourceDir() + "/data/Scripts/Mikrotik.txt",
                               data_.File("Scripts/Mikrotik.txt"));
  }
  void TearDown() override { ServerConfig.Reset(); }

  void SetSite(int id, const std::string& columns) {
    db_->ExecSQL("UPDATE Locations SET " + columns + " WHERE IDLocation=" + std::to_string(id));
  }
  TSqlDialect Sql() const { return db_->Dialect(); }
};

TEST_F(PushRouterConfigTest, TheLocationAndTheSettingsMakeTheText) {
  Add(1, "beach-nas", false, false, "", 1);
  Add(2, "shop", true, false, "", 4);
  Add(3, "mikro", false, false, "", 2);
  Add(4, "generic", false, false, "", 3);
  SetSite(1, "EthInterface='wlan0', HostsAllowed='paypal.com', SeparateLanWiFi=" +
                 Sql().BoolToSQL(false) + ", DefaultHotspotInterface=" + Sql().BoolToSQL(true));
  SetSite(3, "EthInterface='ether2', HostsAllowed='a.example b.example'");
  auto m = Manager();

  TRouterSetupScript remote = m->PushRouterConfig(m->Location(m->IndexOfID(1)));
  EXPECT_EQ(remote.Reason, "");
  const char* remotePieces[] = {"wget \"https://setup.example/wrtcfg.asp?nasid=beach%2Dnas&ip3=60",
                                "&Routername=site%201&ssid=site%201&defInt=1&sepWiFiLan=0",
                                "&HostsAllowed=paypal%2Ecom&LogUrl=1&TimeZone=",
                                "&Server=203.0.113.9&dev=1&Secret=s3cret&hsinterface=wlan0&"};
  for (const char* piece : remotePieces)
    EXPECT_NE(remote.Text.find(piece), std::string::npos) << piece << "\n" << remote.Text;

  // A router on the LAN reaches the main local address.
  TRouterSetupScript lan = m->PushRouterConfig(m->Location(m->IndexOfID(2)));
  EXPECT_NE(lan.Text.find("&Server=192.168.1.1&dev=4&"), std::string::npos) << lan.Text;

  // Mikrotik: the template of the data folder's Scripts.
  TRouterSetupScript mikrotik = m->PushRouterConfig(m->Location(m->IndexOfID(3)));
  EXPECT_NE(mikrotik.Text.find("/system identity set name=\"mikro\""), std::string::npos)
      << mikrotik.Reason << mikrotik.Text;
  EXPECT_NE(mikrotik.Text.find("secret=\"s3cret\""), std::string::npos);
  EXPECT_NE(mikrotik.Text.find("interface=\"ether2\""), std::string::npos);
  EXPECT_NE(mikrotik.Text.find("dst-host=\"b.example\""), std::string::npos);

  TRouterSetupScript generic = m->PushRouterConfig(m->Location(m->IndexOfID(4)));
  EXPECT_EQ(generic.Text, "");
  EXPECT_NE(generic.Reason, "");

  // A bad value of the location or of a setting: no text, and why.
  SetSite(1, "IP3='60;reboot'");
  m->Reload();
  TRouterSetupScript bad = m->PushRouterConfig(m->Location(m->IndexOfID(1)));
  EXPECT_EQ(bad.Text, "");
  EXPECT_NE(bad.Reason.find("IP3"), std::string::npos) << bad.Reason;
  ServerConfig->PublicServerAddress = "`reboot`";
  bad = m->PushRouterConfig(m->Location(m->IndexOfID(3)));
  EXPECT_EQ(bad.Text, "");
  EXPECT_NE(bad.Reason.find("PublicServerAddress"), std::string::npos) << bad.Reason;
  ServerConfig.Reset();
  EXPECT_EQ(m->PushRouterConfig(m->Location(m->IndexOfID(2))).Text, "");
}

}  // namespace
}  // namespace qw
