#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"

namespace qw::test {

// The private MariaDB server that scripts/test.sh starts (scripts/mariadb-test.sh): its
// address and test account come through the environment.
struct MariaDbServer {
  std::string host, port, user, password;

  static MariaDbServer FromEnvironment() {
    auto env = [](const char* name) {
      const char* v = ::getenv(name);
      return std::string(v ? v : "");
    };
    return {env("QW_MYSQL_HOST"), env("QW_MYSQL_PORT"), env("QW_MYSQL_USER"),
            env("QW_MYSQL_PASSWORD")};
  }
  // Empty when the server answers; else why it cannot be used.
  std::string Unavailable() const {
    if (port.empty()) return "QW_MYSQL_PORT is not set (scripts/test.sh starts the server)";
    if (!TOdbcConnection::DriverInstalled(kMySqlDriver))
      return std::string("the ODBC driver ") + kMySqlDriver + " is not installed";
    try {
      Admin();
    } catch (const std::exception& e) {
      return std::string("the MariaDB server does not answer: ") + e.what();
    }
    return {};
  }
  // scripts/test.sh sets this: there a missing server is a failure, not a skip.
  static bool Required() { return ::getenv("QW_REQUIRE_MYSQL") != nullptr; }

  std::string ConnectionString(const std::string& database = {}) const {
    std::string cs = std::string("Driver={") + kMySqlDriver + "};Server=" + host + ";Port=" + port +
                     ";Uid=" + user + ";";
    if (!database.empty()) cs += "Database=" + database + ";";
    return cs;
  }
  std::unique_ptr<TOdbcConnection> Admin() const {
    return std::make_unique<TOdbcConnection>(kDbMySql, ConnectionString(), password, 5);
  }
  // Drops a test's database (raises when the server refuses).
  void DropDatabase(const std::string& database) const {
    Admin()->Execute("DROP DATABASE IF EXISTS `" + database + "`");
  }
  // The same at the end of a test: the server may be gone (the test then failed or was
  // skipped already), and what is left goes with the private server.
  void DropDatabaseAtEnd(const std::string& database) const noexcept {
    if (database.empty() || port.empty()) return;
    try {
      DropDatabase(database);
    } catch (const std::exception&) {
    }
  }
  TDatabaseSettings Settings(const std::string& database) const {
    TDatabaseSettings s;
    s.DBType = kDbMySql;
    s.ServerNameMySql = host;
    s.PortMySql = port;
    s.UserNameMySql = user;
    s.PasswordMySql = password;
    s.NomeDBMySql = database;
    return s;
  }
};

// A database name of this test process alone (ctest runs tests in parallel processes).
inline std::string UniqueDatabaseName() {
  static std::atomic<int> counter{0};
  return "qwt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Skips (or, under scripts/test.sh, fails) a MariaDB test when the server is not there
// (the shared MariaDbServer, or a PrivateMariaDb).
#define QW_REQUIRE_MARIADB(server)                               \
  do {                                                           \
    std::string why_ = (server).Unavailable();                   \
    if (!why_.empty()) {                                         \
      if (::qw::test::MariaDbServer::Required()) FAIL() << why_; \
      GTEST_SKIP() << why_;                                      \
    }                                                            \
  } while (0)

}  // namespace qw::test
