#include "datastore/SqliteSnapshot.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "datastore/SqliteConnection.h"
#include "support/TempDir.h"
#include "support/ZipFiles.h"

namespace qw {
namespace {

int64_t Count(TDbConnection& c, const std::string& table) {
  return c.Query("Select Count(*) From " + table).rows[0][0].AsInteger();
}

// What is committed after the snapshot was taken, checkpoint included, is not in the
// copies; both files are copied as they stood together.
TEST(SqliteSnapshotTest, CopiesTheFilesAsTheyWereWhenTaken) {
  test::TempDir dir;
  TSqliteConnection live(dir / "main.db", true);
  live.Attach(dir / "other.db", "other");
  live.Execute("CREATE TABLE t (a INTEGER)");
  live.Execute("CREATE TABLE other.u (a INTEGER)");
  for (int i = 0; i < 10; ++i) {
    live.Execute("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    live.Execute("INSERT INTO u VALUES (" + std::to_string(i) + ")");
  }
  TSqliteSnapshot snapshot({dir / "main.db", dir / "other.db"});
  for (int i = 0; i < 5; ++i) {
    live.Execute("INSERT INTO t VALUES (100)");
    live.Execute("INSERT INTO u VALUES (100)");
  }
  live.Query("PRAGMA wal_checkpoint(PASSIVE)");
  snapshot.CopyTo(0, dir / "main.copy");
  snapshot.CopyTo(1, dir / "other.copy");
  EXPECT_EQ(test::ModeOf(dir / "main.copy"), 0600u);
  TSqliteConnection main(dir / "main.copy", false), other(dir / "other.copy", false);
  EXPECT_EQ(Count(main, "t"), 10);
  EXPECT_EQ(Count(other, "u"), 10);
  EXPECT_EQ(Count(live, "t"), 15);

  // A target that exists is refused and left as it is.
  test::WriteFile(dir / "taken", "mine");
  EXPECT_THROW(snapshot.CopyTo(0, dir / "taken"), EDatabaseError);
  EXPECT_EQ(test::ReadFile(dir / "taken"), "mine");
}

TEST(SqliteSnapshotTest, MissingOrForeignFilesAreRefused) {
  test::TempDir dir;
  EXPECT_THROW(TSqliteSnapshot({dir / "missing.db"}), EDatabaseError);
  test::WriteFile(dir / "text.db", std::string(4096, 'x'));
  EXPECT_THROW(TSqliteSnapshot({dir / "text.db"}), EDatabaseError);
  EXPECT_EQ(test::FolderContent(dir.Path()), std::vector<std::string>{"text.db"});
}

}  // namespace
}  // namespace qw
