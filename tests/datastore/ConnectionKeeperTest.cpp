// The module's connection when its link to the database goes: which failures say so, the
// outage logged once, the requests that meet it failing at once, a transaction that went
// with the link, and the link opened anew in the background: from the files of the
// embedded database and from a MariaDB server of the test's own that is stopped and
// started again.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "DataStoreSupport.h"
#include "FailingConnection.h"
#include "datastore/ConnectionKeeper.h"
#include "datastore/SqliteConnection.h"
#include "support/Occurrences.h"
#include "support/PrivateMariaDb.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLost = "Connection to the database lost : ";
constexpr const char* kRestored = "Connection to the database restored after ";
constexpr TReconnectBackoff kQuickBackoff{20ms, 100ms};

bool Within(std::chrono::seconds limit, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LostConnectionTest, FailuresThatSayTheLinkIsGone) {
  struct Row {
    TDBKind kind;
    long native;
    const char* state;
    bool lost;
  } rows[] = {
      {kDbMySql, 2006, "HY000", true},   // server has gone away
      {kDbMySql, 2013, "HY000", true},   // lost connection during a query
      {kDbMySql, 2055, "HY000", true},   // lost connection, system error
      {kDbMySql, 4031, "HY000", true},   // disconnected for inactivity
      {kDbMySql, 1927, "70100", true},   // connection killed
      {kDbMySql, 0, "08S01", true},      // communication link failure
      {kDbMySql, 0, "08003", true},      // connection does not exist
      {kDbMySql, 1062, "23000", false},  // a duplicate key
      {kDbMySql, 1146, "42S02", false},  // no such table
      {kDbMySql, 1205, "HY000", false},  // lock wait timeout
      {kDbSqlServer, 0, "08S01", true},
      {kDbSqlServer, 2006, "HY000", false},  // a MySQL number means nothing there
      {kDbSqlServer, 2627, "23000", false},
      {kDbEmbedded, SQLITE_IOERR, "", true},
      {kDbEmbedded, SQLITE_IOERR_WRITE, "", true},
      {kDbEmbedded, SQLITE_IOERR_FSYNC, "", true},
      {kDbEmbedded, SQLITE_CANTOPEN, "", true},
      {kDbEmbedded, SQLITE_BUSY, "", false},
      {kDbEmbedded, SQLITE_FULL, "", false},
      {kDbEmbedded, SQLITE_CONSTRAINT_UNIQUE, "", false},
      {kDbEmbedded, 0, "08S01", false},  // no ODBC states on the embedded kind
      {kDbEmbedded, 0, "", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(IsLostConnection(row.kind, EDatabaseError("x", row.native, row.state)), row.lost)
        << row.kind << " " << row.native << " " << row.state;
  for (TDBKind kind : {kDbEmbedded, kDbSqlServer, kDbMySql})
    EXPECT_TRUE(IsLostConnection(kind, EDatabaseLost("gone")));
}

// A keeper over the embedded database's file, whose link a test breaks by refusing a
// statement with an I/O error, and whose opener the test controls.
class ConnectionKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = data_.File("keeper.db");
    auto c = std::make_unique<TSqliteConnection>(file_, true);
    c->Execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, Name TEXT)");
    c->Execute("INSERT INTO T (Name) VALUES ('kept')");
    keeper_ = std::make_unique<TConnectionKeeper>(
        Breakable(std::move(c)),
        [this]() -> std::unique_ptr<TDbConnection> {
          ++attempts_;
          if (!reopenable_) throw EDatabaseError("still away", SQLITE_CANTOPEN);
          return Breakable(std::make_unique<TSqliteConnection>(file_, false));
        },
        kQuickBackoff);
  }
  // The link, whose statements that say BREAK fail with an I/O error.
  static std::unique_ptr<TDbConnection> Breakable(std::unique_ptr<TDbConnection> link) {
    auto failing = std::make_unique<test::FailingConnection>(
        std::move(link),
        [](const std::string& sql) { return sql.find("BREAK") != std::string::npos; });
    failing->failure = EDatabaseError("disk I/O error", SQLITE_IOERR_WRITE);
    return failing;
  }
  void TearDown() override { keeper_.reset(); }

  void BreakLink() {
    EXPECT_THROW(keeper_->Execute("UPDATE T Set Name='BREAK'"), EDatabaseError);
    EXPECT_TRUE(keeper_->Lost());
  }
  std::string Name() {
    TDbResult r = keeper_->Query("SELECT Name FROM T WHERE ID=?", {1});
    return r.rows.at(0).at(0).AsString();
  }

  test::ScopedDataFolder data_;
  std::string file_;
  std::atomic<int> attempts_{0};
  std::atomic<bool> reopenable_{false};
  std::unique_ptr<TConnectionKeeper> keeper_;
};

TEST_F(ConnectionKeeperTest, ALostLinkFailsEveryCallUntilANewOneIsOpen) {
  EXPECT_EQ(Name(), "kept");
  EXPECT_EQ(keeper_->StatementCache().size, 1u);
  BreakLink();
  EXPECT_FALSE(keeper_->Connected());
  EXPECT_EQ(test::Occurrences(data_.Log(), kLost), 1u) << data_.Log();
  EXPECT_NE(data_.Log().find(std::string(kLost) + "disk I/O error"), std::string::npos);

  // Every call meets the outage at once, with nothing more in the log.
  EXPECT_THROW(Name(), EDatabaseLost);
  EXPECT_THROW(keeper_->Execute("DELETE FROM T"), EDatabaseLost);
  EXPECT_THROW(keeper_->StartTransaction(), EDatabaseLost);
  EXPECT_FALSE(keeper_->InTransaction());
  EXPECT_EQ(keeper_->StatementCache().size, 0u);
  EXPECT_EQ(test::Occurrences(data_.Log(), kLost), 1u);
  // It keeps trying, in the background, while the file cannot be opened.
  ASSERT_TRUE(Within(10s, [&] { return attempts_ >= 3; }));
  EXPECT_FALSE(keeper_->Recover());

  reopenable_ = true;
  ASSERT_TRUE(Within(10s, [&] { return keeper_->Recover(); }));
  EXPECT_TRUE(keeper_->Connected());
  EXPECT_EQ(keeper_->StatementCache().size, 0u);  // the new link prepares anew
  EXPECT_EQ(Name(), "kept");
  keeper_->Execute("UPDATE T Set Name='written'");
  EXPECT_EQ(Name(), "written");
  EXPECT_EQ(test::Occurrences(data_.Log(), kRestored), 1u) << data_.Log();
  EXPECT_EQ(test::Occurrences(data_.Log(), kLost), 1u);
}

TEST_F(ConnectionKeeperTest, ATransactionThatWentWithTheLinkIsEndedByItsOwnerFirst) {
  reopenable_ = true;
  {
    TDbTransaction outer(*keeper_);
    keeper_->Execute("UPDATE T Set Name='undone'");
    TDbTransaction inner(*keeper_);
    BreakLink();
    // The new link is open, but the owner still holds its transaction: it may end it.
    ASSERT_TRUE(Within(10s, [&] { return attempts_ >= 1; }));
    EXPECT_TRUE(keeper_->Connected());
    EXPECT_FALSE(keeper_->Recover());
    EXPECT_THROW(keeper_->Execute("UPDATE T Set Name='later'"), EDatabaseLost);
    inner.Commit();  // an inner level: the outer one decides
    EXPECT_THROW(outer.Commit(), EDatabaseLost);
    EXPECT_FALSE(keeper_->InTransaction());
  }
  ASSERT_TRUE(Within(10s, [&] { return keeper_->Recover(); }));
  EXPECT_EQ(Name(), "kept");  // nothing of the lost transaction stayed

  // The same with a rollback, which does nothing more and raises nothing.
  keeper_->StartTransaction();
  BreakLink();
  EXPECT_NO_THROW(keeper_->Rollback());
  EXPECT_FALSE(keeper_->InTransaction());
  ASSERT_TRUE(Within(10s, [&] { return keeper_->Recover(); }));
  EXPECT_EQ(Name(), "kept");
}

TEST_F(ConnectionKeeperTest, GoesAwayWhileStillTrying) {
  BreakLink();
  ASSERT_TRUE(Within(10s, [&] { return attempts_ >= 1; }));
  keeper_.reset();  // stops the attempts and waits for the one under way
  const int attempts = attempts_;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts_, attempts);
}

// The module on the embedded database: the link opened anew from the files of its folder.
TEST(ModuleReconnectTest, EmbeddedFilesAreOpenedAgainAfterAnIoError) {
  test::ScopedDataFolder data;
  TDatabaseSettings s;
  s.AccessDataPathname = data.File("db");
  std::filesystem::create_directories(s.AccessDataPathname);
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  TdmDBCommon& db = *dmDBCommon;
  db.SetReconnectBackoff(kQuickBackoff);
  ASSERT_TRUE(db.ConnectDB("", kDbEmbedded, true, false)) << data.Log();
  db.ExecSQL("INSERT INTO Sessions (IDUser) VALUES (7)");
  auto failing = std::make_unique<test::FailingConnection>(
      db.ReleaseConnection(),
      [](const std::string& sql) { return sql.find("IDUser=8") != std::string::npos; });
  failing->failure = EDatabaseError("disk I/O error", SQLITE_IOERR_READ);
  db.AdoptConnection(std::move(failing));
  // The folder is away for a moment: the first attempts fail.
  std::filesystem::rename(s.AccessDataPathname, data.File("away"));
  EXPECT_THROW(db.ExecSQL("UPDATE Sessions Set Cost=1 Where IDUser=8"), EDatabaseError);
  EXPECT_FALSE(db.Connected());
  EXPECT_THROW(db.Connection(), EDatabaseLost);
  EXPECT_THROW(db.ExecSQL("UPDATE Sessions Set Cost=2"), EDatabaseLost);
  auto q = db.NewQuery("SELECT Count(*) FROM Sessions", {});
  EXPECT_THROW(q->Open(), EDatabaseLost);
  // One line for the statement that met the outage, one for the outage.
  EXPECT_EQ(test::Occurrences(data.Log(), "ExecSql error : "), 1u) << data.Log();
  EXPECT_EQ(test::Occurrences(data.Log(), kLost), 1u) << data.Log();

  std::filesystem::rename(data.File("away"), s.AccessDataPathname);
  ASSERT_TRUE(Within(10s, [&] { return db.Connected(); })) << data.Log();
  q->Open();
  EXPECT_EQ(q->FieldByName("Count(*)").AsInteger(), 1);  // the sessions file is attached again
  db.ExecSQL("UPDATE Sessions Set Cost=3 Where IDUser=7");
  EXPECT_EQ(test::Occurrences(data.Log(), kRestored), 1u) << data.Log();
  dmDBCommon.Reset();
}

// The module on a MariaDB server of the test's own, stopped and started again under it.
TEST(ModuleReconnectTest, MariaDbStoppedAndStartedUnderTheModule) {
  test::PrivateMariaDb mariadb;
  QW_REQUIRE_MARIADB(mariadb);
  test::ScopedDataFolder data;
  test::InstallScripts(data);
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(mariadb.Server().Settings("qwreconnect")));
  TdmDBCommon& db = *dmDBCommon;
  ASSERT_TRUE(db.ConnectDB("", kDbMySql, true, false)) << data.Log();
  db.ExecSQL("INSERT INTO Sessions (IDUser) VALUES (?)", {7});
  auto count = [&] {
    auto q = db.NewQuery("SELECT Count(*) AS N FROM Sessions WHERE IDUser=?", {7});
    q->Open();
    return q->FieldByName("N").AsInteger();
  };
  EXPECT_EQ(count(), 1);
  EXPECT_GE(db.Connection().StatementCache().size, 1u);

  mariadb.Stop();
  EXPECT_THROW(count(), EDatabaseError);
  EXPECT_FALSE(db.Connected());
  EXPECT_NE(data.Log().find(kLost), std::string::npos) << data.Log();
  // Requests that meet the outage fail at once, without a line each.
  for (int i = 0; i < 5; ++i) EXPECT_THROW(db.ExecSQL("UPDATE Sessions Set Cost=1"), EDatabaseLost);
  EXPECT_EQ(test::Occurrences(data.Log(), "ExecSql error : "), 0u) << data.Log();

  ASSERT_TRUE(mariadb.Start()) << mariadb.Unavailable();
  const auto returned = Clock::now();
  ASSERT_TRUE(Within(30s, [&] { return db.Connected(); })) << data.Log();
  EXPECT_LT(Clock::now() - returned, 30s);
  EXPECT_EQ(db.Connection().StatementCache().size, 0u);
  EXPECT_EQ(count(), 1);
  db.ExecSQL("UPDATE Sessions Set Cost=2 Where IDUser=?", {7});
  EXPECT_EQ(test::Occurrences(data.Log(), kLost), 1u) << data.Log();
  EXPECT_EQ(test::Occurrences(data.Log(), kRestored), 1u) << data.Log();
  dmDBCommon.Reset();
}

}  // namespace
}  // namespace qw
