#include "datastore/Compaction.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupSupport.h"
#include "DatabaseFixture.h"

namespace qw {
namespace {

class CompactionTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  int64_t Users() { return Scalar("Select Count(*) From Users").AsInteger(); }
  void AddUsers(int count, const std::string& prefix) {
    TDbTransaction tx(Db().Connection());
    for (int i = 0; i < count; ++i)
      Db().ExecSQL("INSERT INTO Users (Login, Note) VALUES ('" + prefix + std::to_string(i) +
                   "', '" + std::string(1000, 'n') + "')");
    tx.Commit();
  }
};

// A compaction shrinks what was deleted, keeps the rest and leaves the connection open
// (reconnect) or closed (no reconnect); nothing is logged.
TEST_P(CompactionTest, CompactsAndKeepsTheRows) {
  AddUsers(500, "gone");
  AddUsers(3, "kept");
  Db().ExecSQL("DELETE FROM Users WHERE Login LIKE 'gone%'");
  std::string main = Db().Settings().AccessDataPathname + "/" + kEmbeddedMainFile;
  if (Kind() == kDbEmbedded) Db().Connection().Query("PRAGMA wal_checkpoint(TRUNCATE)");
  struct stat before {};
  ::stat(main.c_str(), &before);

  CompactDatabase(Db(), true);
  ASSERT_TRUE(Db().Connected());
  EXPECT_EQ(Users(), 3);
  if (Kind() == kDbEmbedded) {
    Db().Connection().Query("PRAGMA wal_checkpoint(TRUNCATE)");
    struct stat after {};
    ::stat(main.c_str(), &after);
    EXPECT_LT(after.st_size, before.st_size / 2);
  }
  CompactDatabase(Db(), false);
  EXPECT_FALSE(Db().Connected());
  EXPECT_EQ(Log(), "");
}

QW_DATABASE_TEST_P(CompactionTest);

// What one kind alone does.
class EmbeddedCompactionTest : public CompactionTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, EmbeddedCompactionTest, ::testing::Values(kDbEmbedded),
                         test::KindName);
class MariaDbCompactionTest : public CompactionTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, MariaDbCompactionTest, ::testing::Values(kDbMySql), test::KindName);

// A check that finds a problem is logged and raised; the connection comes back.
TEST_P(EmbeddedCompactionTest, FailedIntegrityCheckIsLoggedAndRaised) {
  TDbConnection& c = Db().Connection();
  c.Execute("CREATE TABLE Junk (a INTEGER CHECK (a > 0))");
  c.Query("PRAGMA ignore_check_constraints=1");
  c.Execute("INSERT INTO Junk VALUES (-1)");
  c.Query("PRAGMA ignore_check_constraints=0");
  EXPECT_THROW(CompactDatabase(Db(), true), EDatabaseError);
  EXPECT_TRUE(Db().Connected());
  EXPECT_NE(Log().find("Integrity check of " + Db().Settings().AccessDataPathname +
                       " failed : CHECK constraint failed in Junk"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("\",\"0\""), std::string::npos);
}

// mysqlcheck's failures: an error line, an exit status, a timeout; logged, raised, and the
// connection is back for the server.
TEST_P(MariaDbCompactionTest, FailedRepairIsLoggedAndRaised) {
  struct Case {
    const char* body;
    int timeout;
    const char* logged;
  };
  for (const Case& c : {
           Case{"echo 'db.users'; echo 'error    : Corrupt'; exit 0", 60,
                "Compaction error : mysqlcheck ended with exit code 0 ; error    : Corrupt"},
           Case{"echo 'mysqlcheck: Got error: 1049: Unknown database'; exit 2", 60,
                "Compaction error : mysqlcheck ended with exit code 2 : mysqlcheck: Got error"},
           Case{"exec sleep 30", 1, "mysqlcheck did not end within 1 s and was stopped"},
       }) {
    SCOPED_TRACE(c.body);
    test::FakeMySqlTools tools;
    tools.Set("mysqlcheck", test::FakeMySqlTools::Recording("mysqlcheck", c.body));
    TDatabaseSettings s = Db().Settings();
    s.ToolTimeoutSeconds = c.timeout;
    Db().SetSettings(s);
    EXPECT_THROW(CompactDatabase(Db(), true), EDatabaseError);
    EXPECT_TRUE(Db().Connected());
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    std::string args = test::ReadFile(tools.File("mysqlcheck.args"));
    EXPECT_EQ(args.find(server_.password), std::string::npos) << args;
    EXPECT_NE(args.find("--repair\n--\n" + database_ + "\n"), std::string::npos) << args;
  }
  EXPECT_EQ(Log().find(server_.password), std::string::npos);
}

TEST(MySqlCheckErrorsTest, NotesAreNoErrors) {
  const std::string output =
      "qw.groups                                          OK\n"
      "qw.sessions\n"
      "note     : The storage engine for the table doesn't support repair\n"
      "qw.users\n"
      "warning  : 1 client is using or hasn't closed the table properly\n"
      "Error    : Table 'qw.users' is marked as crashed\n"
      "error    : Corrupt\n"
      "qw.error: odd table name                           OK\n";
  EXPECT_EQ(MySqlCheckErrors(output),
            (std::vector<std::string>{"Error    : Table 'qw.users' is marked as crashed",
                                      "error    : Corrupt"}));
  EXPECT_TRUE(MySqlCheckErrors("qw.sessions\nnote     : The storage engine for the table "
                               "doesn't support repair\n")
                  .empty());
  EXPECT_EQ(MySqlCheckCommand("/usr/bin/mysqlcheck", "-x"),
            (std::vector<std::string>{"/usr/bin/mysqlcheck", "--repair", "--", "-x"}));
}

// SQL Server: single user, shrink, check, and multi-user again whatever failed before.
TEST(SqlServerCompactionTest, MultiUserAfterAnyFailure) {
  const std::vector<std::string> statements = SqlServerCompactionStatements("TQ4");
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "ALTER DATABASE [TQ4] SET SINGLE_USER WITH NO_WAIT",
                            "DBCC SHRINKDATABASE (N'TQ4', TRUNCATEONLY)",
                            "DBCC CHECKDB (N'TQ4', REPAIR_REBUILD)",
                            "ALTER DATABASE [TQ4] SET MULTI_USER",
                        }));
  test::ScopedDataFolder data;
  TDatabaseSettings s;
  s.DBType = kDbSqlServer;
  s.NomeDBSqlServer = "TQ4";
  // -1: nothing fails; else the statement of that index fails.
  for (int failing : {-1, 0, 1, 2}) {
    SCOPED_TRACE(failing);
    TdmDBCommon db(s);
    auto fake = std::make_unique<test::FakeSqlServerConnection>();
    test::FakeSqlServerConnection* server = fake.get();
    if (failing >= 0)
      server->fails = [&](const std::string& sql) { return sql == statements[failing]; };
    db.AdoptConnection(std::move(fake));
    if (failing < 0) {
      CompactDatabase(db, false);
      EXPECT_EQ(server->executed, statements);
    } else {
      EXPECT_THROW(CompactDatabase(db, false), EDatabaseError);
      std::vector<std::string> expected(statements.begin(), statements.begin() + failing + 1);
      expected.push_back(statements.back());
      EXPECT_EQ(server->executed, expected);
    }
    EXPECT_TRUE(db.Connected());  // SQL Server keeps its connection
  }
}

}  // namespace
}  // namespace qw
