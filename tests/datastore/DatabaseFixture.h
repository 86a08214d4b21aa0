#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "DataStoreSupport.h"
#include "datastore/dmDBCommon.h"
#include "support/DataFolder.h"
#include "support/ShopEnvironment.h"

namespace qw::test {

// Every database behaviour runs on the embedded kind and on the private MariaDB server.
// Each test gets a fresh data folder and a fresh database (a folder of its own for kind
// 0, a database of its own for MariaDB, dropped afterwards), installed as dmDBCommon.
class DatabaseTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    InstallScripts(data_);
    TDatabaseSettings s;
    if (Kind() == kDbMySql) {
      QW_REQUIRE_MARIADB(server_);
      database_ = UniqueDatabaseName();
      s = server_.Settings(database_);
    } else {
      s.DBType = kDbEmbedded;
      s.AccessDataPathname = data_.File("Torvanelle Quaywise Access DB");
      std::filesystem::create_directories(s.AccessDataPathname);
    }
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  }
  void TearDown() override {
    dmDBCommon.Reset();
    server_.DropDatabaseAtEnd(database_);
  }

  int Kind() const { return GetParam(); }
  TdmDBCommon& Db() { return *dmDBCommon; }
  // The start of the data store: create, upgrade, connect.
  void Start() { ASSERT_TRUE(Db().InitDBForServer()) << data_.Log(); }
  std::string Log() const { return data_.Log(); }
  // A second connection to the same database, to see what was really committed.
  std::unique_ptr<TDbConnection> OtherConnection();
  // The first row's column of a query (null value when no row).
  TDbValue Scalar(const std::string& sql);

  ScopedDataFolder data_;
  MariaDbServer server_ = MariaDbServer::FromEnvironment();
  std::string database_;
};

// A started database beside the program-wide server configuration of a shop PC, kept in
// the test's data folder: made after the start, reset before the database goes.
class ConfiguredDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    if (HasFatalFailure()) return;
    ServerConfig.Set(
        std::make_unique<TServerConfig>(ShopEnvironment(data_.DataFolder(), data_.DataFolder())));
  }
  void TearDown() override {
    ServerConfig.Reset();
    DatabaseTest::TearDown();
  }
};

inline std::string KindName(const ::testing::TestParamInfo<int>& info) {
  return info.param == kDbMySql ? "MariaDB" : "SQLite";
}

#define QW_DATABASE_TEST_P(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Kinds, suite, ::testing::Values(kDbEmbedded, kDbMySql), \
                           ::qw::test::KindName)

}  // namespace qw::test
