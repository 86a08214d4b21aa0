#include "datastore/SqliteConnection.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qw
