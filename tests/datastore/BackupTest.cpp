#include "datastore/Backups.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BackupSupport.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "DatabaseFixture.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/MySqlTools.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/SqliteConnection.h"
#include "platform/Random.h"
#include "support/ScopedTmpfs.h"
#include "support/ShippedTexts.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using test::FolderContent;
using test::ModeOf;
using test::ReadFile;
using test::TempDir;
using test::UnzipList;

constexpr const char* kAccessFolderName = "Torvanelle Quaywise Access DB";

// The line that says an archive was not written.
std::string ArchiveFailureLine(const std::string& archive) {
  return DataStoreText(16) + " " + archive + ". " + DataStoreText(17) + ".\",\"0\"";
}

class BackupTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!FindExecutable("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/deps.sh)";
    ASSERT_TRUE(test::LoadShippedTexts(data_, kLanguageEnglish));
    Start();
  }

  // Customers with texts that a dump or a copy must keep as they are, and a session each
  // with a long log.
  void Populate(int customers, size_t noteSize = 40) {
    TSqlDialect d = Db().Dialect();
    TDbTransaction tx(Db().Connection());
    for (int i = 0; i < customers; ++i) {
      std::string note =
          RandomText(noteSize, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP0123456789");
      Db().ExecSQL(
          "INSERT INTO Users (Login, Name, LastName, Note, Balance, NavigationMode, UserType, "
          "Disabled, AvailableTime) VALUES (" +
          d.QuotedStr("u" + std::to_string(i)) + ", " + d.QuotedStr("O'Brien \\ caf\xE9") + ", " +
          d.QuotedStr("line\r\nbreak") + ", " + d.QuotedStr(note) + ", " +
          d.FloatToSQL(Money::FromUnits(i * 10001)) + ", 1, 0, 0, " +
          d.DateTimeToSQL(EncodeTime(1, 30, 0, 0)) + ")");
      Db().ExecSQL("INSERT INTO Sessions (IDUser, StartDate, OpenedSession, Cost, Log) VALUES (" +
                   std::to_string(i + 1) + ", " + d.DateTimeToSQL(EncodeDate(2026, 3, 1)) +
                   ", 0, 1.5, " + d.QuotedStr(std::string(200, 'L')) + ")");
    }
    tx.Commit();
  }

  std::string AccessFolder() const { return data_.File(kAccessFolderName); }
  std::string WorkFolder() const { return GetBackupWorkFolder(); }
  std::string Archive() const { return GetBackupFileName(backups_.Path()); }

  // Every table of the source equals the same table of other.
  void ExpectSameTables(TDbConnection& other, bool withSessions) {
    std::unique_ptr<TDbConnection> source = OtherConnection();
    for (const TTableDef& t : SchemaCatalogue()) {
      if (!withSessions && t.name == std::string("Sessions")) continue;
      EXPECT_EQ(test::TableRows(other, t.name), test::TableRows(*source, t.name)) << t.name;
    }
  }

  // A MariaDB database of this test's own holding what a dump made.
  std::unique_ptr<TDbConnection> LoadDump(const std::string& dumpFile) {
    std::string fresh = test::UniqueDatabaseName();
    fresh_.push_back(fresh);
    server_.Admin()->Execute("CREATE DATABASE `" + fresh + "`");
    TempDir options;
    ProcessResult r = RunMySqlTool(options.Path(), server_.Settings(fresh),
                                   {"mysql", "--database=" + fresh, "-e", "source " + dumpFile});
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
    return std::make_unique<TOdbcConnection>(kDbMySql, server_.ConnectionString(fresh),
                                             server_.password);
  }

  void TearDown() override {
    for (const std::string& db : fresh_) server_.DropDatabaseAtEnd(db);
    DatabaseTest::TearDown();
  }

  TempDir backups_;
  std::vector<std::string> fresh_;
};

// Images, then the database: restored by an unzip, the database is whole (commits still in
// the write-ahead log included), every table equals the source, and a server starts on it.
TEST_P(BackupTest, CompleteBackupRestoresEveryTable) {
  if (Kind() == kDbEmbedded) {
    // The tables in the main file; from here on nothing reaches it from the log.
    Db().Connection().Query("PRAGMA wal_checkpoint(TRUNCATE)");
    Db().Connection().Query("PRAGMA wal_autocheckpoint=0");
  }
  Populate(300);
  std::string images = GetImagesFolder();
  fs::create_directories(images + "/Documents");
  test::WriteFile(images + "/Documents/Document_1_Front.jpg", "front");
  test::WriteFile(images + "/logo.BMP", "bmp");
  test::WriteFile(images + "/notes.txt", "not an image");
  if (Kind() == kDbEmbedded) {
    // The live main file alone lacks the customers: they are in its log.
    TempDir bare;
    fs::copy_file(AccessFolder() + "/" + kEmbeddedMainFile, bare / "main.db");
    TSqliteConnection alone(bare / "main.db", false);
    EXPECT_EQ(alone.Query("Select Count(*) From Users").rows[0][0].AsInteger(), 0);
  }

  std::string archive = Archive();
  ASSERT_TRUE(CreaBackupFileZip(Db(), archive, true, true)) << Log();
  EXPECT_EQ(ModeOf(archive), 0600u);
  EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(WorkFolder()), 0700u);
  std::vector<std::string> database =
      Kind() == kDbEmbedded
          ? std::vector<std::string>{std::string(kAccessFolderName) + "/" + kEmbeddedMainFile,
                                     std::string(kAccessFolderName) + "/" + kEmbeddedSessionsFile}
          : std::vector<std::string>{"DBName.txt", "Data.sql"};
  std::vector<std::string> expected = {"Data Files/Images/Documents/Document_1_Front.jpg",
                                       "Data Files/Images/logo.BMP"};
  expected.insert(expected.end(), database.begin(), database.end());
  EXPECT_EQ(UnzipList(archive), expected);

  TempDir restored;
  test::Unzip(archive, restored.Path());
  EXPECT_EQ(ReadFile(restored / "Data Files/Images/Documents/Document_1_Front.jpg"), "front");
  if (Kind() == kDbEmbedded) {
    std::string folder = restored / kAccessFolderName;
    for (const char* file : {kEmbeddedMainFile, kEmbeddedSessionsFile}) {
      ProcessResult check = RunProcess({"sqlite3", folder + "/" + file, "PRAGMA integrity_check"});
      EXPECT_EQ(check.output, "ok\n") << file;
    }
    TSqliteConnection copy(folder + "/" + kEmbeddedMainFile, false);
    copy.Attach(folder + "/" + kEmbeddedSessionsFile, kSessionsSchema);
    ExpectSameTables(copy, true);
    EXPECT_EQ(copy.Query("Select Count(*) From Users").rows[0][0].AsInteger(), 300);

    TDatabaseSettings s = Db().Settings();
    s.AccessDataPathname = folder;
    TdmDBCommon server(s);
    ASSERT_TRUE(server.InitDBForServer()) << Log();
    EXPECT_EQ(server.Connection().Query("Select Count(*) From Sessions").rows[0][0].AsInteger(),
              300);
  } else {
    EXPECT_EQ(ReadFile(restored / "DBName.txt"), database_ + "\r\n");
    std::unique_ptr<TDbConnection> loaded = LoadDump(restored / "Data.sql");
    ExpectSameTables(*loaded, true);
  }
  EXPECT_EQ(Log().find("\",\"0\""), std::string::npos) << Log();
}

// A partial backup leaves table Sessions out and the images too.
TEST_P(BackupTest, PartialBackupLeavesSessionsOut) {
  Populate(20);
  fs::create_directories(GetImagesFolder());
  test::WriteFile(GetImagesFolder() + "/a.jpg", "jpg");
  std::string archive = Archive();
  ASSERT_TRUE(CreaBackupFileZip(Db(), archive, false, true)) << Log();
  TempDir restored;
  test::Unzip(archive, restored.Path());
  if (Kind() == kDbEmbedded) {
    EXPECT_EQ(UnzipList(archive),
              std::vector<std::string>{std::string(kAccessFolderName) + "/" + kEmbeddedMainFile});
    TSqliteConnection copy(restored / (std::string(kAccessFolderName) + "/" + kEmbeddedMainFile),
                           false);
    EXPECT_EQ(copy.Query("Select Count(*) From Users").rows[0][0].AsInteger(), 20);
  } else {
    EXPECT_EQ(UnzipList(archive), (std::vector<std::string>{"DBName.txt", "Data.sql"}));
    std::unique_ptr<TDbConnection> loaded = LoadDump(restored / "Data.sql");
    ExpectSameTables(*loaded, false);
    EXPECT_THROW(loaded->Query("Select Count(*) From Sessions"), EDatabaseError);
  }
  EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
}

// A disk that fills up and a folder that cannot be written: no archive, no part of one,
// the failure logged at level 0, the working folder emptied.
TEST_P(BackupTest, ArchiveThatCannotBeWrittenIsNotThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  Populate(400, 2000);  // about 600 KB once deflated
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only folder" : "full disk");
    std::string folder = backups_ / (readOnly ? "ro" : "full");
    test::ScopedTmpfs disk(folder, "256k", readOnly);
    ASSERT_EQ(disk.Why(), "");
    std::string archive = GetBackupFileName(folder);
    EXPECT_FALSE(CreaBackupFileZip(Db(), archive, true, false));
    EXPECT_EQ(FolderContent(folder), std::vector<std::string>{});
    EXPECT_NE(Log().find(ArchiveFailureLine(archive)), std::string::npos) << Log();
    EXPECT_NE(Log().find(readOnly ? "Read-only file system" : "No space left on device"),
              std::string::npos)
        << Log();
    EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
  }
}

// Inside ServerLock the backup gives the lock back as deep as it was held.
TEST_P(BackupTest, RunsUnderServerLock) {
  Populate(5);
  ServerLockGuard outer(ServerLock());
  ServerLockGuard inner(ServerLock());
  EXPECT_TRUE(CreaBackupFileZip(Db(), Archive(), true, false)) << Log();
  EXPECT_EQ(ServerLockDepth(), 2);
}

QW_DATABASE_TEST_P(BackupTest);

// What one kind alone does.
class EmbeddedBackupTest : public BackupTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, EmbeddedBackupTest, ::testing::Values(kDbEmbedded), test::KindName);
class MariaDbBackupTest : public BackupTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, MariaDbBackupTest, ::testing::Values(kDbMySql), test::KindName);

// The copy of the embedded database fails on a full working folder: raised, logged.
TEST_P(EmbeddedBackupTest, FullWorkingFolderFailsBeforeTheArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  Populate(400, 2000);
  test::ScopedTmpfs disk(WorkFolder(), "64k");
  ASSERT_EQ(disk.Why(), "");
  std::string archive = Archive();
  EXPECT_THROW(CreaBackupFileZip(Db(), archive, true, false), EBackupFailed);
  EXPECT_EQ(FolderContent(backups_.Path()), std::vector<std::string>{});
  EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
  EXPECT_NE(Log().find("Backup error : EDatabaseError:Copy of " + AccessFolder()),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("full\",\"0\""), std::string::npos) << Log();
}

// A dump that fails or hangs: raised, logged at level 0 with what the tool said, no archive.
TEST_P(MariaDbBackupTest, FailedDumpWritesNoArchive) {
  struct Case {
    const char* name;
    const char* body;
    int timeout;
    const char* logged;
  };
  for (const Case& c : {
           Case{"exit 2", "echo 'mysqldump: Got error: 2013: Lost connection' >&2; exit 2", 60,
                "Backup error : mysqldump ended with exit code 2 : mysqldump: Got error: 2013: "
                "Lost connection\",\"0\""},
           Case{"hangs", "exec sleep 30", 1,
                "Backup error : mysqldump did not end within 1 s and was stopped\",\"0\""},
       }) {
    SCOPED_TRACE(c.name);
    test::FakeMySqlTools tools;
    tools.Set("mysqldump", c.body);
    TDatabaseSettings s = Db().Settings();
    s.ToolTimeoutSeconds = c.timeout;
    Db().SetSettings(s);
    std::string archive = Archive();
    EXPECT_THROW(CreaBackupFileZip(Db(), archive, true, false), EBackupFailed);
    EXPECT_EQ(FolderContent(backups_.Path()), std::vector<std::string>{});
    EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

// The password reaches mysqldump through its option file alone: not in its arguments, the
// log, the archive or anything left in the working folder. The dump runs with ServerLock
// let go: a thread that takes it lets the dump go on.
TEST_P(MariaDbBackupTest, DumpKeepsThePasswordAndTheLockOut) {
  ASSERT_FALSE(server_.password.empty());
  Populate(5);
  test::FakeMySqlTools tools;
  tools.Set("mysqldump",
            test::FakeMySqlTools::Recording("mysqldump",
                                            "for a; do case \"$a\" in --defaults-extra-file=*) "
                                            "cp \"${a#*=}\" \"$DIR/options.seen\";; esac; done\n"
                                            "while [ ! -f \"$DIR/go\" ]; do sleep 0.05; done\n"
                                            "exec \"$REAL\" \"$@\""));
  TDatabaseSettings s = Db().Settings();
  s.ToolTimeoutSeconds = 60;
  Db().SetSettings(s);
  // Once the dump has started, this thread takes ServerLock and only then lets it go on:
  // a backup that kept the lock would wait for the dump's timeout and fail.
  std::atomic<bool> tookLock{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done && !fs::exists(tools.File("mysqldump.args")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    ServerLockGuard lock(ServerLock());
    tookLock = true;
    test::WriteFile(tools.File("go"), "");
  });
  std::string archive = Archive();
  bool written = false;
  {
    ServerLockGuard lock(ServerLock());
    try {
      written = CreaBackupFileZip(Db(), archive, true, false);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(ServerLockDepth(), 1);
    done = true;
  }
  other.join();
  ASSERT_TRUE(written) << Log();
  EXPECT_TRUE(tookLock);

  std::string args = ReadFile(tools.File("mysqldump.args"));
  EXPECT_EQ(args.find(server_.password), std::string::npos) << args;
  EXPECT_NE(args.find("--defaults-extra-file=" + WorkFolder() + "/"), std::string::npos) << args;
  EXPECT_NE(args.find("--single-transaction\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--result-file=" + WorkFolder() + "/Data.sql\n"), std::string::npos);
  EXPECT_NE(ReadFile(tools.File("options.seen")).find("password="), std::string::npos);
  EXPECT_EQ(Log().find(server_.password), std::string::npos) << Log();
  EXPECT_EQ(FolderContent(WorkFolder()), std::vector<std::string>{});
  TempDir restored;
  test::Unzip(archive, restored.Path());
  for (const std::string& name : FolderContent(restored.Path()))
    EXPECT_EQ(ReadFile(restored / name).find(server_.password), std::string::npos) << name;
}

// The images alone, named relative to the images folder; none: no archive, no line.
TEST(ImagesBackupTest, ImagesRelativeToTheirFolder) {
  test::ScopedDataFolder data;
  if (!FindExecutable("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/deps.sh)";
  ASSERT_TRUE(test::LoadShippedTexts(data, kLanguageEnglish));
  TempDir out;
  std::string none = GetImagesBackupFileName(out.Path());
  EXPECT_FALSE(CreaBackupImmagini(none));
  EXPECT_EQ(FolderContent(out.Path()), std::vector<std::string>{});
  EXPECT_EQ(data.Log(), "");

  std::string images = GetImagesFolder();
  fs::create_directories(images + "/Products and categories");
  test::WriteFile(images + "/Products and categories/cola.jpeg", "cola");
  test::WriteFile(images + "/a.Jpg", "a");
  test::WriteFile(images + "/a.png", "png");
  fs::create_symlink("/etc/passwd", images + "/passwd.jpg");
  std::string archive = GetImagesBackupFileName(out.Path());
  ASSERT_TRUE(CreaBackupImmagini(archive)) << data.Log();
  EXPECT_EQ(UnzipList(archive),
            (std::vector<std::string>{"Products and categories/cola.jpeg", "a.Jpg"}));
}

// SQL Server: the statement, a complete backup over a connection that stands in for the
// server, a refused partial one and a failing statement.
TEST(SqlServerBackupTest, StatementAndArchive) {
  EXPECT_EQ(SqlServerBackupStatement("TorvanelleQuaywise4", "/data/Temp/QuaywiseComplete.bak"),
            "BACKUP DATABASE [TorvanelleQuaywise4] TO DISK = '/data/Temp/QuaywiseComplete.bak'");
  EXPECT_EQ(SqlServerBackupStatement("a]b", "/d/it's/x.bak"),
            "BACKUP DATABASE [a]]b] TO DISK = '/d/it''s/x.bak'");

  test::ScopedDataFolder data;
  if (!FindExecutable("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/deps.sh)";
  ASSERT_TRUE(test::LoadShippedTexts(data, kLanguageEnglish));
  TDatabaseSettings s;
  s.DBType = kDbSqlServer;
  TdmDBCommon db(s);
  auto fake = std::make_unique<test::FakeSqlServerConnection>();
  test::FakeSqlServerConnection* server = fake.get();
  std::string bak = GetBackupWorkFolder() + "/QuaywiseComplete.bak";
  server->onExecute = [&](const std::string&) { test::WriteFile(bak, "backup set"); };
  db.AdoptConnection(std::move(fake));
  TempDir out;

  EXPECT_FALSE(CreaBackupFileZip(db, out / "partial.zip", false, false));
  EXPECT_TRUE(server->executed.empty());
  EXPECT_EQ(FolderContent(out.Path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(GetBackupWorkFolder()));

  ASSERT_TRUE(CreaBackupFileZip(db, out / "complete.zip", true, false)) << data.Log();
  EXPECT_EQ(server->executed,
            std::vector<std::string>{SqlServerBackupStatement("TorvanelleQuaywise4", bak)});
  EXPECT_EQ(UnzipList(out / "complete.zip"),
            (std::vector<std::string>{"QuaywiseComplete.bak", "DBName.txt"}));
  EXPECT_EQ(FolderContent(GetBackupWorkFolder()), std::vector<std::string>{});

  // The server made no file: the archive would lack the database.
  server->onExecute = nullptr;
  EXPECT_FALSE(CreaBackupFileZip(db, out / "nobak.zip", true, false));
  EXPECT_NE(data.Log().find(ArchiveFailureLine(out / "nobak.zip")), std::string::npos)
      << data.Log();

  server->fails = [](const std::string&) { return true; };
  EXPECT_THROW(CreaBackupFileZip(db, out / "failed.zip", true, false), EBackupFailed);
  EXPECT_NE(data.Log().find("ExecSql error : BACKUP DATABASE [TorvanelleQuaywise4]"),
            std::string::npos)
      << data.Log();
  EXPECT_EQ(FolderContent(out.Path()), std::vector<std::string>{"complete.zip"});
}

TEST(MySqlDumpCommandTest, PartialIgnoresSessions) {
  EXPECT_EQ(MySqlDumpCommand("/usr/bin/mysqldump", "TQ4", true, "/t/Data.sql"),
            (std::vector<std::string>{"/usr/bin/mysqldump", "--single-transaction",
                                      "--result-file=/t/Data.sql", "--", "TQ4"}));
  EXPECT_EQ(
      MySqlDumpCommand("mysqldump", "-TQ4", false, "/t/Data.sql"),
      (std::vector<std::string>{"mysqldump", "--single-transaction", "--result-file=/t/Data.sql",
                                "--ignore-table=-TQ4.Sessions", "--", "-TQ4"}));
}

// Old archives go; recent ones, foreign names, other files and what is no regular file stay.
TEST(DeleteOldBackupsTest, OnlyDatedArchivesOldEnough) {
  test::ScopedDataFolder data;
  TempDir folder;
  struct Case {
    const char* name;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"User_Archive_2026_01_01_10_00_00.Zip", false},  // older than the limit
      {"User_Archive_2026_02_03_23_59_59.Zip", false},  // on the limit
      {"User_Archive_2026_02_04_00_00_01.Zip", true},   // a day after it
      {"Images_2025_12_31_08_00_00.ZIP", false},        // any case
      {"images_2025_12_31_08_00_00.zip", false},
      {"notes.zip", true},                             // no date: kept, logged
      {"User_Archive_2019_old.zip", true},             // no whole date
      {"User_Archive_2025_01_01_10_00_00.txt", true},  // not an archive
  };
  for (const Case& c : cases) test::WriteFile(folder / c.name, "zip");
  fs::create_directory(folder / "User_Archive_2025_01_01_00_00_00.zip");  // a folder
  fs::create_symlink(folder / "notes.zip", folder / "User_Archive_2025_02_01_00_00_00.zip");

  DeleteOldBackups(folder.Path(), 30, EncodeDate(2026, 3, 5));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(folder / "User_Archive_2025_01_01_00_00_00.zip"));
  EXPECT_TRUE(fs::is_symlink(folder / "User_Archive_2025_02_01_00_00_00.zip"));
  EXPECT_NE(data.Log().find("DeleteOldBackups : " + folder.Path() +
                            "/notes.zip has no date in its name and is kept\",\"1\""),
            std::string::npos)
      << data.Log();

  DeleteOldBackups(folder.Path() + "/missing", 30, EncodeDate(2026, 3, 5));  // nothing to do
}

}  // namespace
}  // namespace qw
