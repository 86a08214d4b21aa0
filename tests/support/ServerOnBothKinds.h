#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datastore/OdbcConnection.h"
#include "datastore/SqliteConnection.h"
#include "datastore/dmDBCommon.h"
#include "support/ServerFixture.h"
#include "support/SourceDir.h"

namespace qw::test {

// The real server on the database kind of the test's parameter: the embedded database, or a
// database of its own (prefix + this process's id) on the MariaDB server that
// scripts/test.sh starts, dropped at the end. Instantiate with kDbEmbedded and kDbMySql.
class ServerOnBothKindsTest : public ServerFixture, public ::testing::WithParamInterface<int> {
 protected:
  explicit ServerOnBothKindsTest(std::string databasePrefix)
      : databasePrefix_(std::move(databasePrefix)) {}

  void SetUp() override {
    PrepareInstalledDataFolder();
    std::filesystem::copy(SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    if (GetParam() != kDbMySql) return;
    if (Var("QW_MYSQL_PORT").empty()) {
      if (!Var("QW_REQUIRE_MYSQL").empty()) FAIL() << "QW_MYSQL_PORT is not set";
      GTEST_SKIP() << "QW_MYSQL_PORT is not set (scripts/test.sh starts the server)";
    }
    database_ = databasePrefix_ + std::to_string(::getpid());
    std::ofstream ini(Data("QuaywiseServer.ini"), std::ios::binary);
    ini << "[DB]\r\nDBType=2\r\nServerNameMySql=" << Var("QW_MYSQL_HOST")
        << "\r\nPortMySql=" << Var("QW_MYSQL_PORT") << "\r\nUserNameMySql=" << Var("QW_MYSQL_USER")
        << "\r\nPasswordMySql=" << Var("QW_MYSQL_PASSWORD") << "\r\nNomeDBMySql=" << database_
        << "\r\n";
  }
  void TearDown() override {
    if (database_.empty()) return;
    try {
      Connection(false)->Execute("DROP DATABASE IF EXISTS `" + database_ + "`");
    } catch (const std::exception&) {
    }
  }

  // The server's database, as another program sees it (on MariaDB optionally without
  // choosing the database).
  std::unique_ptr<TDbConnection> Connection(bool withDatabase = true) {
    if (GetParam() == kDbMySql)
      return std::make_unique<TOdbcConnection>(
          kDbMySql,
          std::string("Driver={") + kMySqlDriver + "};Server=" + Var("QW_MYSQL_HOST") +
              ";Port=" + Var("QW_MYSQL_PORT") + ";Uid=" + Var("QW_MYSQL_USER") + ";" +
              (withDatabase ? "Database=" + database_ + ";" : ""),
          Var("QW_MYSQL_PASSWORD"), 5);
    const std::string folder = Data("Torvanelle Quaywise Access DB");
    auto c = std::make_unique<TSqliteConnection>(folder + "/" + kEmbeddedMainFile, false);
    c->Attach(folder + "/" + kEmbeddedSessionsFile, kSessionsSchema);
    return c;
  }
  TDbValue Scalar(const std::string& sql) {
    TDbResult r = Connection()->Query(sql);
    return r.rows.empty() ? TDbValue() : r.rows.at(0).at(0);
  }

  static std::string Var(const char* name) {
    const char* v = ::getenv(name);
    return v ? v : "";
  }

  std::string database_;

 private:
  std::string databasePrefix_;
};

}  // namespace qw::test
