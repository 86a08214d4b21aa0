// The database servers' tools found on this computer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "datastore/MySqlTools.h"
#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(DatabaseTools, MySqlInstallationIsWhatThisComputerHas) {
  TMySqlInstallation found = FindMySqlInstallation();
  std::string tool;
  bool hasTool = FindExecutable("mysqlcheck", &tool);
  bool hasDriver = TOdbcConnection::DriverInstalled(kMySqlDriver);
  EXPECT_EQ(found.location.empty(), !hasTool);
  if (hasTool) {
    EXPECT_EQ(found.location + "/bin/mysqlcheck", tool);
  }
  EXPECT_EQ(found.connector, hasDriver ? kMySqlDriver : "");
  EXPECT_EQ(IsMySqlInstalled(), hasTool && hasDriver);
}

TEST(DatabaseTools, SqlServerInstance) {
  test::TempDir dir;
  std::string program = test::PutFile(dir, "sqlservr", "#!/bin/sh\n");
  EXPECT_EQ(DetectSqlServerInstance(program), "");  // not executable
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  EXPECT_EQ(DetectSqlServerInstance(program), "MSSQLSERVER");
  EXPECT_EQ(DetectSqlServerInstance(dir / "missing"), "");
}

}  // namespace
}  // namespace qw
