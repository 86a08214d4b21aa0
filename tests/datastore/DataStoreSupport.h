#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <clocale>

#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace qw::test {

// The checkout, for the shipped files (data/Scripts).
inline std::string SourceDir() {
  if (const char* s = ::getenv("QW_SOURCE_DIR")) return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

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

// Skips (or, under scripts/test.sh, fails) a MariaDB test when the server is not there.
#define QW_REQUIRE_MARIADB(server)                               \
  do {                                                           \
    std::string why_ = (server).Unavailable();                   \
    if (!why_.empty()) {                                         \
      if (::qw::test::MariaDbServer::Required()) FAIL() << why_; \
      GTEST_SKIP() << why_;                                      \
    }                                                            \
  } while (0)

// The shipped creation scripts, copied where the program looks for them.
inline void InstallScripts(const ScopedDataFolder& data) {
  std::filesystem::create_directories(data.File("Scripts"));
  for (const char* name : {"MySQLQuaywise.sql", "SQLServerQuaywise.sql"})
    std::filesystem::copy_file(SourceDir() + "/data/Scripts/" + name,
                               data.File("Scripts") + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
}

// LC_NUMERIC of the process set to Italian (decimal comma) for the life of the object,
// the locale built into a temporary folder. Why() says why it could not be.
class ScopedCommaLocale {
 public:
  ScopedCommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = old ? old : "C";
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(
        {"localedef", "-i", "it_IT", "-f", "UTF-8", dir_.Path() + "/it_IT.UTF-8"}, options);
    if (!r.exited || r.exitCode > 1) {  // 1: warnings only
      why_ = "localedef could not build it_IT.UTF-8: " + r.error + r.output;
      return;
    }
    ::setenv("LOCPATH", dir_.Path().c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, "it_IT.UTF-8")) why_ = "it_IT.UTF-8 does not load";
    ::unsetenv("LOCPATH");
  }
  ~ScopedCommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  const std::string& Why() const { return why_; }

 private:
  TempDir dir_;
  std::string saved_;
  std::string why_;
};

}  // namespace qw::test
