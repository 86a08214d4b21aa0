#include "datastore/SqliteConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace qw {
namespace {

// A commit that the database refuses (here a deferred foreign key; a full disk does the
// same) must not leave the connection inside a transaction that no caller knows about:
// the work is rolled back and the next transaction starts cleanly.
TEST(SqliteConnection, RefusedCommitLeavesNoTransactionOpen) {
  test::TempDir dir;
  TSqliteConnection c(dir / "t.db", true);
  c.Execute("PRAGMA foreign_keys=ON");
  c.Execute("CREATE TABLE P (id INTEGER PRIMARY KEY)");
  c.Execute(
      "CREATE TABLE C (id INTEGER PRIMARY KEY, p INTEGER REFERENCES P(id) DEFERRABLE "
      "INITIALLY DEFERRED)");
  {
    TDbTransaction tx(c);
    c.Execute("INSERT INTO C (id, p) VALUES (1, 42)");
    EXPECT_THROW(tx.Commit(), EDatabaseError);
  }
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(c.Query("SELECT COUNT(*) FROM C").rows[0][0].AsInteger(), 0);

  TDbTransaction next(c);
  c.Execute("INSERT INTO P (id) VALUES (42)");
  c.Execute("INSERT INTO C (id, p) VALUES (2, 42)");
  next.Commit();
  EXPECT_EQ(c.Query("SELECT COUNT(*) FROM C").rows[0][0].AsInteger(), 1);
}

// Rows in the database file alone, as a copy of it without its log reads them; -1 while
// the copy cannot be read (taken in the middle of a checkpoint's writes).
int64_t RowsInTheFileAlone(const test::TempDir& dir) {
  std::filesystem::copy_file(dir / "t.db", dir / "copy.db",
                             std::filesystem::copy_options::overwrite_existing);
  try {
    TSqliteConnection copy(dir / "copy.db", false);
    return copy.Query("SELECT COUNT(*) FROM T").rows[0][0].AsInteger();
  } catch (const EDatabaseError&) {
    return -1;
  }
}

// The commits that fill the log do not copy it back themselves: a thread of the
// connection does, and the rows reach the database file without another commit.
TEST(SqliteConnection, AFullLogIsCheckpointedBesideTheCommits) {
  test::TempDir dir;
  TSqliteConnection c(dir / "t.db", true);
  c.Execute("CREATE TABLE T (id INTEGER PRIMARY KEY, body BLOB)");
  // A page a row: past the checkpoint's threshold in a few commits.
  const int rows = TWalCheckpointer::kPages + 100;
  for (int done = 0; done < rows;) {
    TDbTransaction tx(c);
    for (int i = 0; i < 100; ++i, ++done)
      c.Execute("INSERT INTO T (body) VALUES (zeroblob(3000))", TDbParams());
    tx.Commit();
  }
  int64_t stored = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       stored < TWalCheckpointer::kPages / 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = RowsInTheFileAlone(dir);
  }
  EXPECT_GE(stored, TWalCheckpointer::kPages / 2);
}

TEST(WalCheckpointer, TheCommitterCheckpointsOnlyWhenTheWorkerFellFarBehind) {
  TWalCheckpointer checkpointer;
  EXPECT_FALSE(checkpointer.Committed("", TWalCheckpointer::kBehindPages));  // in memory
  EXPECT_FALSE(checkpointer.Committed("/nowhere/x.db", TWalCheckpointer::kPages - 1));
  EXPECT_TRUE(checkpointer.Committed("/nowhere/x.db", TWalCheckpointer::kBehindPages));
  // A file that cannot be opened is tried and not counted; a file in WAL mode asked for
  // after it is checkpointed and counted.
  EXPECT_FALSE(checkpointer.Committed("/nowhere/x.db", TWalCheckpointer::kPages));
  test::TempDir dir;
  TSqliteConnection(dir / "w.db", true).Execute("CREATE TABLE T (id INTEGER)");
  EXPECT_FALSE(checkpointer.Committed(dir / "w.db", TWalCheckpointer::kPages));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       checkpointer.Checkpoints() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(checkpointer.Checkpoints(), 1u);
}

}  // namespace
}  // namespace qw
