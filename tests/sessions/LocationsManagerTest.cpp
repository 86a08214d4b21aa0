// The locations manager on a real embedded database.
#include "sessions/LocationsManager.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw {
namespace {

class LocationsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDatabaseSettings s;
    s.AccessDataPathname = data_.DataFolder() + "/db";
    std::filesystem::create_directories(s.AccessDataPathname);
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
    db_ = &*dmDBCommon;
    ASSERT_TRUE(db_->ConnectDB("", 0, true, true));
  }
  void TearDown() override { dmDBCommon.Reset(); }

  void Add(int id, const std::string& nas, bool localLan, bool staticIp,
           const std::string& host = "", int deviceType = 0) {
    db_->ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
        "Hostname, DeviceType, Enabled, IP3) VALUES (" +
        std::to_string(id) + "," + dmDBCommon->Dialect().QuotedStr("site " + std::to_string(id)) + "," + dmDBCommon->Dialect().QuotedStr(nas) +
        "," + dmDBCommon->Dialect().BoolToSQL(localLan) + "," + dmDBCommon->Dialect().BoolToSQL(staticIp) + "," + dmDBCommon->Dialect().QuotedStr(host) + "," +
        std::to_string(deviceType) + "," + dmDBCommon->Dialect().BoolToSQL(true) + ",60)");
  }
  std::unique_ptr<TLocationsManager> Manager() {
    return std::make_unique<TLocationsManager>(
        db_, "192.168.1.1", [] { return std::string("203.0.113.7"); },
        [](const std::string& host) { return host == "router.example" ? "198.51.100.2" : ""; });
  }

  test::ScopedDataFolder data_;
  TdmDBCommon* db_ = nullptr;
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

}  // namespace
}  // namespace qw
