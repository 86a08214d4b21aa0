#include "datastore/Takeover.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupSupport.h"
#include "DatabaseFixture.h"
#include "platform/AsciiText.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

// The takeover on the private MariaDB server, with names of this test's own in place of
// the fixed ones (tests run side by side on one server): a converted database made by the
// creation script with a customer in it, and its marker in the server's data folder.
class MySqlTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QW_REQUIRE_MARIADB(server_);
    if (::geteuid() != 0) GTEST_SKIP() << "the marker goes into the server's data folder";
    test::InstallScripts(data_);
    names_.converted = test::UniqueDatabaseName() + "_v3";
    names_.live = test::UniqueDatabaseName() + "_v4";
    // The converted database as the conversion leaves it: the current structure.
    TdmDBCommon maker(server_.Settings(names_.converted));
    maker.CreateMySqlDatabase();
    server_.Admin()->Execute("INSERT INTO `" + names_.converted +
                             "`.Users (Login, Name) VALUES ('old', 'From version 3')");
    TDbResult dir = server_.Admin()->Query("SELECT @@datadir");
    marker_ = dir.rows.at(0).at(0).AsString() + "/" + ascii::LowerCase(names_.converted) +
              "/converted.txt";
    ASSERT_TRUE(fs::exists(fs::path(marker_).parent_path())) << marker_;
  }
  void TearDown() override {
    server_.DropDatabaseAtEnd(names_.live);
    if (!marker_.empty()) ::unlink(marker_.c_str());
    server_.DropDatabaseAtEnd(names_.converted);
  }

  void PutMarker() { test::WriteFile(marker_, "converted"); }
  // A module configured for the live database, whose start runs the takeover.
  std::unique_ptr<TdmDBCommon> Module(std::vector<std::string>* calls = nullptr) {
    auto db = std::make_unique<TdmDBCommon>(server_.Settings(names_.live));
    TdmDBCommon* self = db.get();
    db->GetHooks().takeover = [this, self, calls] {
      if (calls) calls->push_back("takeover");
      return ConvertPreviousVersionDB(*self, names_);
    };
    db->GetHooks().seedAfterTakeover = [calls] {
      if (calls) calls->push_back("tasks");
    };
    return db;
  }
  int64_t Count(const std::string& database, const std::string& table) {
    return server_.Admin()
        ->Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + database +
                "'" + (table.empty() ? "" : " AND TABLE_NAME = '" + table + "'"))
        .rows[0][0]
        .AsInteger();
  }
  std::string OldCustomer(const std::string& database) {
    TDbResult r =
        server_.Admin()->Query("SELECT Name FROM `" + database + "`.Users WHERE Login = 'old'");
    return r.rows.empty() ? "" : r.rows[0][0].AsString();
  }

  test::ScopedDataFolder data_;
  test::MariaDbServer server_ = test::MariaDbServer::FromEnvironment();
  TTakeoverNames names_;
  std::string marker_;
};

// With its marker the converted database becomes the live one at the start: its tables
// move, the marker goes, the default tasks follow; a second start takes nothing over.
TEST_F(MySqlTakeoverTest, MarkedDatabaseIsTakenOverOnce) {
  PutMarker();
  int64_t tables = Count(names_.converted, "");
  ASSERT_GT(tables, 40);
  std::vector<std::string> calls;
  auto db = Module(&calls);
  ASSERT_TRUE(db->InitDBForServer()) << data_.Log();
  EXPECT_EQ(calls, (std::vector<std::string>{"takeover", "tasks"}));
  EXPECT_EQ(Count(names_.live, ""), tables);
  EXPECT_EQ(Count(names_.converted, ""), 0);
  EXPECT_EQ(OldCustomer(names_.live), "From version 3");
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_NE(data_.Log().find("The converted database " + names_.converted + " was taken over as " +
                             names_.live + "\",\"1\""),
            std::string::npos)
      << data_.Log();

  calls.clear();
  ASSERT_TRUE(Module(&calls)->InitDBForServer()) << data_.Log();
  EXPECT_EQ(calls, std::vector<std::string>{"takeover"});
  EXPECT_EQ(OldCustomer(names_.live), "From version 3");
}

// Beside a live database nothing moves: both stay, the marker too, and the wait is logged.
TEST_F(MySqlTakeoverTest, LiveDatabaseIsNeverTouched) {
  server_.Admin()->Execute("CREATE DATABASE `" + names_.live + "`");
  server_.Admin()->Execute("CREATE TABLE `" + names_.live + "`.Mine (a INT)");
  server_.Admin()->Execute("INSERT INTO `" + names_.live + "`.Mine VALUES (7)");
  PutMarker();
  auto db = Module();
  EXPECT_FALSE(ConvertPreviousVersionDB(*db, names_));
  EXPECT_EQ(Count(names_.live, ""), 1);
  EXPECT_EQ(server_.Admin()
                ->Query("SELECT a FROM `" + names_.live + "`.Mine")
                .rows.at(0)
                .at(0)
                .AsInteger(),
            7);
  EXPECT_EQ(OldCustomer(names_.converted), "From version 3");
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_NE(data_.Log().find("is waiting, but " + names_.live + " exists"), std::string::npos)
      << data_.Log();
}

// Without the marker, or for another configured database, nothing happens.
TEST_F(MySqlTakeoverTest, NothingWithoutMarkerOrForAnotherName) {
  auto db = Module();
  EXPECT_FALSE(ConvertPreviousVersionDB(*db, names_));
  PutMarker();
  TTakeoverNames other = names_;
  other.live = test::UniqueDatabaseName();
  EXPECT_FALSE(ConvertPreviousVersionDB(*db, other));
  EXPECT_EQ(Count(names_.live, ""), 0);
  EXPECT_EQ(OldCustomer(names_.converted), "From version 3");
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_EQ(data_.Log(), "");
}

// Tables that cannot move (a trigger binds a table to its database): nothing moved, no live
// database left behind, the marker stays, the failure logged and the start ended.
TEST_F(MySqlTakeoverTest, FailedMoveLeavesEverythingAndEndsTheStart) {
  server_.Admin()->Execute("CREATE TRIGGER `" + names_.converted + "`.keep BEFORE INSERT ON `" +
                           names_.converted + "`.Users FOR EACH ROW SET NEW.Note = 'v3'");
  PutMarker();
  int64_t tables = Count(names_.converted, "");
  std::vector<std::string> calls;
  EXPECT_FALSE(Module(&calls)->InitDBForServer());
  EXPECT_EQ(calls, std::vector<std::string>{"takeover"});
  EXPECT_EQ(Count(names_.converted, ""), tables);
  EXPECT_EQ(
      server_.Admin()
          ->Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                  names_.live + "'")
          .rows.size(),
      0u);
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_NE(data_.Log().find("Takeover error : the tables of " + names_.converted +
                             " could not be moved to " + names_.live),
            std::string::npos)
      << data_.Log();
}

// Converted Access files are told of and left, like the live database's files.
TEST(EmbeddedTakeoverTest, AccessFilesAreLoggedAndLeft) {
  test::ScopedDataFolder data;
  TDatabaseSettings s;
  s.AccessDataPathname = data.File("db");
  fs::create_directories(s.AccessDataPathname);
  for (const char* name : {"TorvanelleQuaywise3.Conv.mdb", "Sessions.Conv.mdb",
                           "TorvanelleQuaywise4.db", "Sessions.db"})
    test::WriteFile(s.AccessDataPathname + "/" + name, name);
  TdmDBCommon db(s);
  EXPECT_FALSE(ConvertPreviousVersionDB(db));
  for (const char* name : {"TorvanelleQuaywise3.Conv.mdb", "Sessions.Conv.mdb",
                           "TorvanelleQuaywise4.db", "Sessions.db"})
    EXPECT_EQ(test::ReadFile(s.AccessDataPathname + "/" + name), name);
  EXPECT_NE(data.Log().find(s.AccessDataPathname +
                            "/TorvanelleQuaywise3.Conv.mdb is a converted database"),
            std::string::npos)
      << data.Log();
  EXPECT_NE(data.Log().find("/Sessions.Conv.mdb is a converted database"), std::string::npos);
}

// SQL Server, over a connection that stands in for the server.
TEST(SqlServerTakeoverTest, RenamesOnlyWhenTheLiveDatabaseIsMissing) {
  EXPECT_EQ(SqlServerTakeoverStatement({}),
            "ALTER DATABASE [TorvanelleQuaywise3Conv] MODIFY NAME = [TorvanelleQuaywise4]");
  test::ScopedDataFolder data;
  TDatabaseSettings s;
  s.DBType = kDbSqlServer;
  TdmDBCommon db(s);
  struct Case {
    const char* name;
    std::vector<std::string> databases;  // what sys.databases holds
    bool fails;
    bool takenOver;
    bool renamed;
  };
  for (const Case& c : {
           Case{"converted only", {"TorvanelleQuaywise3Conv"}, false, true, true},
           Case{"both", {"TorvanelleQuaywise3Conv", "TorvanelleQuaywise4"}, false, false, false},
           Case{"none", {}, false, false, false},
           Case{"rename refused", {"TorvanelleQuaywise3Conv"}, true, false, true},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> executed;
    TServerOpener open = [&](int kind) -> std::unique_ptr<TDbConnection> {
      EXPECT_EQ(kind, kDbSqlServer);
      auto fake = std::make_unique<test::FakeSqlServerConnection>();
      fake->answer.columns = {"name"};
      for (const std::string& d : c.databases) fake->answer.rows.push_back({TDbValue(d)});
      if (c.fails) fake->fails = [](const std::string& sql) { return sql.rfind("ALTER", 0) == 0; };
      fake->journal = &executed;
      return fake;
    };
    bool takenOver = false;
    if (c.fails)
      EXPECT_THROW(ConvertPreviousVersionDB(db, {}, open), EDatabaseError);
    else
      takenOver = ConvertPreviousVersionDB(db, {}, open);
    EXPECT_EQ(takenOver, c.takenOver);
    ASSERT_FALSE(executed.empty());
    EXPECT_EQ(executed.back() == SqlServerTakeoverStatement({}), c.renamed);
  }
  EXPECT_NE(data.Log().find("TorvanelleQuaywise3Conv of the previous version is waiting"),
            std::string::npos);
  EXPECT_NE(data.Log().find("Takeover error : ALTER DATABASE"), std::string::npos) << data.Log();

  // No server to reach, or another database configured: no takeover, quietly.
  TServerOpener unreachable = [](int) -> std::unique_ptr<TDbConnection> {
    throw EDatabaseError("no server");
  };
  EXPECT_FALSE(ConvertPreviousVersionDB(db, {}, unreachable));
  s.NomeDBSqlServer = "Other";
  TdmDBCommon other(s);
  bool opened = false;
  EXPECT_FALSE(ConvertPreviousVersionDB(other, {}, [&](int) -> std::unique_ptr<TDbConnection> {
    opened = true;
    return nullptr;
  }));
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace qw
