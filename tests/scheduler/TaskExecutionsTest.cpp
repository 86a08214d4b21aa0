// The runs of the scheduled tasks on the embedded database and on MariaDB: cleaning,
// stored statements, the backups as tasks, switching functions, the small kinds.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/BackupSupport.h"
#include "datastore/Backups.h"
#include "datastore/DatabaseFixture.h"
#include "scheduler/ScheduleTasksEngine.h"
#include "scheduler/ScheduledTaskExecutions.h"
#include "scheduler/StoredStatement.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "support/ScheduledTaskRun.h"
#include "support/TempDir.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"
#include "support/ZipFiles.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

using test::At;

using test::RunTask;

class TaskExecutionsTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServerConfig->DB.DBType = Kind();
    ServerConfig->DB.BackupFolder = data_.Root() + "/Torvanelle/backup";
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
  }
  void TearDown() override {
    ConnectionManager.Reset();
    ConfiguredDatabaseTest::TearDown();
  }

  int32_t AddUser(const std::string& login, int mode, double balance, int64_t kb = 100000,
                  TDateTime time = 1, bool logged = false) {
    TDbRecord u;
    u.Set("Login", login);
    u.Set("UserType", 0);
    u.Set("NavigationMode", mode);
    u.Set("Balance", balance);
    u.Set("AvailableKB", kb);
    u.Set("AvailableTime", TDbValue::FromDateTime(time));
    SetFieldBool(u, "Logged", logged);
    u.Set("Note", "n");
    return static_cast<int32_t>(Db().InsertRecord("Users", u));
  }
  int32_t AddSession(int32_t idUser, TDateTime start, bool open = false) {
    TDbRecord s;
    s.Set("IDUser", idUser);
    s.Set("StartDate", TDbValue::FromDateTime(start));
    SetFieldBool(s, "OpenedSession", open);
    s.Set("Log", "http://example.test/");
    return static_cast<int32_t>(Db().InsertRecord("Sessions", s));
  }
  int64_t Count(const std::string& table, const std::string& where = "1=1") {
    return Scalar("Select Count(*) From " + table + " Where " + where).AsInteger();
  }
  bool UserExists(int32_t id) { return Count("Users", "IDUser=" + std::to_string(id)) == 1; }

  test::ScopedTimeZone rome_{"Europe/Rome"};
  test::VirtualClock clock_{CivilDateTime{2026, 3, 16, 10, 0, 0, 0}};
};

// ClearUsers: a customer goes only when his credit is exhausted, his latest session is
// older than the limit, he is not logged in and no session of his is open anywhere.
TEST_P(TaskExecutionsTest, ClearUsersRemovesOnlyTheLongGoneExhausted) {
  ServerConfig->InExhaustionThresholdCredit = Money::FromDouble(0.5);
  ServerConfig->InExhaustionThresholTraffic = 1000;
  ServerConfig->InExhaustionThresholTime = EncodeTime(0, 5, 0, 0);
  const TDateTime old = At(2025, 1, 10, 9);
  const TDateTime recent = At(2026, 3, 1, 9);
  struct Case {
    const char* login;
    bool removed;
  };
  std::vector<std::pair<Case, int32_t>> users;
  auto add = [&](Case c, int32_t id) { users.push_back({c, id}); };

  int32_t id = AddUser("old-and-recent", 1, 0);
  AddSession(id, old);
  AddSession(id, recent);
  add({"old-and-recent", false}, id);
  id = AddUser("logged", 1, 0, 100000, 1, true);
  AddSession(id, old);
  add({"logged", false}, id);
  id = AddUser("exhausted-credit", 1, 0.25);
  AddSession(id, old);
  add({"exhausted-credit", true}, id);
  id = AddUser("exhausted-traffic-two-sessions", 2, 10, 500);
  AddSession(id, old);
  AddSession(id, old + 1);
  add({"exhausted-traffic-two-sessions", true}, id);
  id = AddUser("exhausted-time", 4, 10, 100000, EncodeTime(0, 1, 0, 0));
  AddSession(id, old);
  add({"exhausted-time", true}, id);
  id = AddUser("credit-left", 1, 50);
  AddSession(id, old);
  add({"credit-left", false}, id);
  id = AddUser("post-paid", 0, -3);
  AddSession(id, old);
  add({"post-paid", false}, id);
  id = AddUser("open-row", 1, 0);
  AddSession(id, old, true);
  add({"open-row", false}, id);
  id = AddUser("open-in-manager", 1, 0);
  AddSession(id, old);
  add({"open-in-manager", false}, id);
  auto held = std::make_unique<TConnectedUser>();
  held->IDUser = id;
  {
    ServerLockGuard lock(ServerLock());
    ConnectionManager->Add(std::move(held));
  }
  id = AddUser("never-came", 1, 0);
  add({"never-came", false}, id);

  TScheduledDBCleaningROS task;
  task.ClearUsers = true;
  task.LastUsersSessionDays = 365;
  EXPECT_EQ(RunTask(task), "OK") << Log();
  for (const auto& [c, idUser] : users) EXPECT_EQ(UserExists(idUser), !c.removed) << c.login;
  // Nothing else was cleaned.
  EXPECT_EQ(Count("Sessions"), 11);
}

// Old rows by their flags; open sessions' rows are never removed or emptied, and the
// customers stay.
TEST_P(TaskExecutionsTest, CleaningRemovesOldRowsButNeverAnOpenSession) {
  const int32_t user = AddUser("u", 1, 0);
  const int32_t oldClosed = AddSession(user, At(2025, 1, 10));
  const int32_t oldOpen = AddSession(user, At(2025, 1, 11), true);
  const int32_t young = AddSession(user, At(2026, 3, 10));
  for (TDateTime start : {At(2025, 1, 10), At(2026, 3, 10)}) {
    TDbRecord call;
    call.Set("IDUser", user);
    call.Set("StartDate", TDbValue::FromDateTime(start));
    Db().InsertRecord("Calls", call);
    TDbRecord app;
    app.Set("IDUser", user);
    app.Set("Data", TDbValue::FromDateTime(start));
    Db().InsertRecord("ApplicationsRun", app);
  }
  auto sessionLog = [&](int32_t id) {
    return Scalar("Select Log From Sessions Where IDSession=" + std::to_string(id)).AsString();
  };

  TScheduledDBCleaningROS urls;
  urls.SessionAgeDays = 30;
  urls.ClearURLData = true;
  EXPECT_EQ(RunTask(urls), "OK") << Log();
  EXPECT_EQ(sessionLog(oldClosed), "");
  EXPECT_EQ(sessionLog(oldOpen), "http://example.test/");
  EXPECT_EQ(sessionLog(young), "http://example.test/");
  EXPECT_EQ(Count("Calls"), 2);

  TScheduledDBCleaningROS entire;
  entire.SessionAgeDays = 30;
  entire.ClearEntireSession = true;
  entire.ClearUsers = false;
  EXPECT_EQ(RunTask(entire), "OK") << Log();
  EXPECT_EQ(Count("Sessions", "IDSession=" + std::to_string(oldClosed)), 0);
  EXPECT_EQ(Count("Sessions", "IDSession=" + std::to_string(oldOpen)), 1);
  EXPECT_EQ(Count("Sessions", "IDSession=" + std::to_string(young)), 1);
  EXPECT_EQ(Count("Calls"), 1);
  EXPECT_EQ(Count("ApplicationsRun"), 1);
  EXPECT_TRUE(UserExists(user));
}

// The operator's statement: runs as written, backslashes kept as they are meant; two
// statements run nothing; a failure names the task, never the text or its literals.
TEST_P(TaskExecutionsTest, StoredStatementRunsAloneAndKeepsItsTextOutOfTheLog) {
  const int32_t user = AddUser("ada", 1, 5);
  TScheduledSQLexecutionROS task;
  task.IDScheduledTask = 77;
  task.SqlCommand = "UPDATE Users SET Note='C:\\shop\\' WHERE IDUser=" + std::to_string(user);
  EXPECT_EQ(RunTask(task), "OK") << Log();
  auto note = [&] {
    return Scalar("Select Note From Users Where IDUser=" + std::to_string(user)).AsString();
  };
  EXPECT_EQ(note(), "C:\\shop\\");

  task.SqlCommand = "UPDATE Users SET Note='first' WHERE IDUser=" + std::to_string(user) +
                    "; UPDATE Users SET Balance=0";
  EXPECT_EQ(RunTask(task), "KO");
  EXPECT_EQ(note(), "C:\\shop\\");
  EXPECT_EQ(Scalar("Select Balance From Users Where IDUser=" + std::to_string(user)).AsMoney(),
            Money::FromDouble(5));
  EXPECT_NE(Log().find("Scheduled task 77"), std::string::npos) << Log();
  EXPECT_NE(Log().find("more than one statement"), std::string::npos) << Log();
  // The drivers refuse two statements in one text by themselves too.
  EXPECT_ANY_THROW(Db().Connection().Execute(
      "UPDATE Users SET Note='a' WHERE IDUser=" + std::to_string(user) +
      "; UPDATE Users SET Note='b' WHERE IDUser=" + std::to_string(user)));
  EXPECT_EQ(note(), "C:\\shop\\");

  // Failing in the backend, at the parser and at a missing column.
  for (const std::string& sql :
       {std::string("UPDATE Users SET Password='Hx9-pass-Q2' WHER IDUser=1"),
        std::string("UPDATE Users SET Password='Hx9-pass-Q2' WHERE NoSuchColumn='Hx9-pass-Q2'")}) {
    task.SqlCommand = sql;
    EXPECT_EQ(RunTask(task), "KO") << sql;
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("Hx9-pass-Q2"), std::string::npos) << log;
  EXPECT_EQ(log.find("UPDATE Users"), std::string::npos) << log;
  EXPECT_EQ(log.find("WHER IDUser"), std::string::npos) << log;
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// The small kinds and their edge cases.
TEST_P(TaskExecutionsTest, SmallKinds) {
  // Compression removes every task of its type, itself included, and nothing else.
  for (int type : {kTaskDBCompression, kTaskDBCompression, kTaskSQLExecution}) {
    TDbRecord r;
    r.Set("Description", "t");
    r.Set("TaskType", type);
    Db().InsertRecord("ScheduledTasks", r);
  }
  const int64_t others = Count("ScheduledTasks", "TaskType<>3");
  TScheduledDBCompressionROS compression;
  EXPECT_EQ(RunTask(compression), "(unchanged)");
  EXPECT_EQ(Count("ScheduledTasks", "TaskType=3"), 0);
  EXPECT_EQ(Count("ScheduledTasks", "TaskType<>3"), others);

  // An alert to no workstation: nothing to send, done.
  TScheduledSendAlertROS alert;
  alert.WorkstationIDs.clear();
  EXPECT_EQ(RunTask(alert), "OK");

  // Parameter alignment: no procedure, "KO"; a procedure updates its customers.
  TScheduledParameterAlignmentROS alignment;
  alignment.IDParametersAlignment = 4711;
  EXPECT_EQ(RunTask(alignment), "KO");
  const int32_t user = AddUser("ada", 1, 5);
  TDbRecord p;
  p.Set("NavigationMode", 0);
  p.Set("LanguageNew", 3);
  alignment.IDParametersAlignment =
      static_cast<int32_t>(Db().InsertRecord("ParametersAlignmentProcedures", p));
  EXPECT_EQ(RunTask(alignment), "OK") << Log();
  EXPECT_EQ(Scalar("Select " + Db().Dialect().QuoteSQLName("Language") +
                   " From Users Where IDUser=" + std::to_string(user))
                .AsInteger(),
            2);
}

QW_DATABASE_TEST_P(TaskExecutionsTest);

// What does not depend on the kind of database, on the embedded one.
class EmbeddedTasksTest : public TaskExecutionsTest {};

// An applier of the configuration that counts its calls.
class CountingApplier : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override {
    ++calls;
    seenLoginPassword = ServerConfig->UseLoginPassword;
  }
  int calls = 0;
  bool seenLoginPassword = true;
};

// Switches: all 0 saves nothing and applies nothing; a switch to the state it is in does
// nothing either; a real change is saved to both files, loaded again and applied.
TEST_P(EmbeddedTasksTest, FunctionsSwitchSavesReloadsAndApplies) {
  auto applier = std::make_shared<CountingApplier>();
  GatewayConfigurationApplier.Set(applier);
  const std::string ini = data_.File(kServerConfigFileName);
  const std::string portal = data_.File(kCaptivePortalFileName);
  fs::remove(ini);
  fs::remove(portal);
  ServerConfig->UseLoginPassword = true;
  ServerConfig->CaptivePortal.AllowTickets = true;

  TScheduledONOFFunctionROS task;
  EXPECT_EQ(RunTask(task), "OK");
  task.WorkstationLoginPassword = 1;  // already on
  EXPECT_EQ(RunTask(task), "OK");
  EXPECT_FALSE(fs::exists(ini));
  EXPECT_FALSE(fs::exists(portal));
  EXPECT_EQ(applier->calls, 0);

  task.WorkstationLoginPassword = 2;
  task.WIFIBigliettiPrepagati = 2;
  EXPECT_EQ(RunTask(task), "OK") << Log();
  GatewayConfigurationApplier.Clear();
  EXPECT_EQ(applier->calls, 1);
  EXPECT_FALSE(applier->seenLoginPassword);
  EXPECT_FALSE(ServerConfig->UseLoginPassword);
  EXPECT_FALSE(ServerConfig->CaptivePortal.AllowTickets);
  ASSERT_TRUE(fs::exists(ini));
  ASSERT_TRUE(fs::exists(portal));
  TServerConfig reread(test::ShopEnvironment(data_.DataFolder(), data_.DataFolder()));
  EXPECT_FALSE(reread.UseLoginPassword);
  EXPECT_FALSE(reread.CaptivePortal.AllowTickets);
  EXPECT_TRUE(reread.CaptivePortal.AllowLoginPassword);
}

// The archives of a backup folder, sorted.
std::vector<std::string> Archives(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A complete backup as a task: the archive (0600), the date of the last backup saved,
// the working folder empty, the charging passes suspended during it and not after.
TEST_P(TaskExecutionsTest, CompleteBackupWritesItsArchiveAndRecordsIt) {
  const int32_t user = AddUser("ada", 1, 5);
  AddSession(user, At(2026, 3, 1));
  TScheduledCompleteBackupROS task;
  task.IncludeImageFiles = false;
  EXPECT_EQ(RunTask(task), "OK") << Log();
  const std::string folder = GetDBBackupFolder(true);
  const std::vector<std::string> archives = Archives(folder);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_NE(archives[0].find("2026_03_16"), std::string::npos) << archives[0];
  EXPECT_EQ(test::ModeOf(folder + "/" + archives[0]) & 0777, 0600u);
  EXPECT_NEAR(ServerConfig->DB.LastCompleteBakup, At(2026, 3, 16, 10), 1.0 / 86400);
  EXPECT_TRUE(Archives(GetBackupWorkFolder()).empty());
  EXPECT_FALSE(ConnectionManager->Suspended);

  TScheduledPartialBackupROS partial;
  EXPECT_EQ(RunTask(partial), "OK") << Log();
  EXPECT_EQ(Archives(GetDBBackupFolder(false)).size(), 1u);
  EXPECT_NEAR(ServerConfig->DB.LastPartialBakup, At(2026, 3, 16, 10), 1.0 / 86400);
}

// A backup that writes no archive: "KO", a level-0 line, no part of an archive, the old
// archives kept, the last backup's date unchanged, the suspension lifted.
TEST_P(EmbeddedTasksTest, FailedBackupIsKOAndKeepsTheOldArchives) {
  TScheduledCompleteBackupROS task;
  task.IncludeImageFiles = false;
  task.DeleteOldFile = true;
  task.FileAgeDays = 1;
  task.IDScheduledTask = 5;
  TScheduleTasksEngine::EnsureBackupFolders();
  const std::string folder = GetDBBackupFolder(true);
  const std::string old = folder + "/User_Archive_2025_01_01_02_30_00.Zip";
  test::WriteFile(old, "an old archive");
  ServerConfig->DB.LastCompleteBakup = At(2025, 1, 1, 2, 30);

  // The archive cannot take its name (a folder holds it).
  const std::string target = GetBackupFileName(folder);
  fs::create_directories(target);
  EXPECT_EQ(RunTask(task), "KO");
  // The working folder cannot be made.
  fs::remove(target);
  fs::remove_all(GetBackupWorkFolder());
  test::WriteFile(GetBackupWorkFolder(), "not a folder");
  ASSERT_TRUE(fs::is_regular_file(GetBackupWorkFolder()));
  EXPECT_EQ(RunTask(task), "KO");

  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(Archives(folder), (std::vector<std::string>{fs::path(old).filename()}));
  EXPECT_DOUBLE_EQ(ServerConfig->DB.LastCompleteBakup, At(2025, 1, 1, 2, 30));
  EXPECT_FALSE(ConnectionManager->Suspended);
  const std::string log = Log();
  EXPECT_NE(log.find("Scheduled task 5 \"\" (type 0) failed : no archive was written\",\"0\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Scheduled task 5 \"\" (type 0) failed : Exception:mkdir("), std::string::npos)
      << log;
}

// What only the MySQL kind does.
class MariaDbTasksTest : public TaskExecutionsTest {};

// A dump that fails: "KO" with a level-0 line, no archive, nothing left in the working
// folder, the suspension lifted, and the password nowhere but in the tool's option file.
TEST_P(MariaDbTasksTest, FailedDumpIsKOWithoutArchiveOrPassword) {
  test::FakeMySqlTools tools;
  tools.Set("mysqldump", test::FakeMySqlTools::Recording(
                             "mysqldump", "echo 'mysqldump: Got error: 2013' >&2\nexit 2"));
  TScheduledCompleteBackupROS task;
  task.IDScheduledTask = 9;
  task.IncludeImageFiles = false;
  EXPECT_EQ(RunTask(task), "KO");
  EXPECT_TRUE(Archives(GetDBBackupFolder(true)).empty());
  EXPECT_TRUE(Archives(GetBackupWorkFolder()).empty());
  EXPECT_FALSE(ConnectionManager->Suspended);
  const std::string log = Log();
  EXPECT_NE(log.find("mysqldump ended with exit code 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Scheduled task 9 \"\" (type 0) failed : "), std::string::npos) << log;
  const std::string password = server_.password;
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(log.find(password), std::string::npos);
  const std::string args = test::ReadFile(tools.File("mysqldump.args"));
  EXPECT_NE(args.find("--single-transaction"), std::string::npos) << args;
  EXPECT_EQ(args.find(password), std::string::npos) << args;
}

INSTANTIATE_TEST_SUITE_P(MariaDB, MariaDbTasksTest, ::testing::Values(kDbMySql), test::KindName);

// A partial backup on SQL Server: "KO", nothing made, the charging not suspended.
TEST_P(EmbeddedTasksTest, PartialBackupOnSqlServerIsKOAlone) {
  TDatabaseSettings s = Db().Settings();
  TDatabaseSettings sqlServer = s;
  sqlServer.DBType = kDbSqlServer;
  Db().SetSettings(sqlServer);
  TScheduledPartialBackupROS task;
  const std::string result = RunTask(task);
  Db().SetSettings(s);
  EXPECT_EQ(result, "KO");
  EXPECT_FALSE(fs::exists(ServerConfig->DB.BackupFolder));
  EXPECT_FALSE(ConnectionManager->Suspended);
  EXPECT_EQ(Log().find("Scheduled task"), std::string::npos) << Log();
}

// A daily 02:30 backup on the program's clock through both days the clocks change: one
// archive a day, dated in its name; those two days old go, a foreign zip stays.
TEST_P(EmbeddedTasksTest, DailyBackupThroughTheClockChanges) {
  TScheduleTasksEngine::EnsureBackupFolders();
  const std::string folder = GetDBBackupFolder(true);
  test::WriteFile(folder + "/notes.zip", "not ours");
  EventLoop loop;
  TScheduleTasksEngine engine(loop, {.createTask = {}, .notifyManagers = [](int32_t) {}});
  for (auto [month, first] : {std::pair{3, 27}, std::pair{10, 23}}) {
    Db().ExecSQL("Delete From ScheduledTasks");
    clock_.Set(At(2026, month, first, 12));
    TDbRecord r;
    r.Set("Description", "nightly");
    r.Set("TaskType", kTaskCompleteBackup);
    SetFieldBool(r, "Enabled", true);
    r.Set("ScheduleType", kScheduleDaily);
    r.Set("StartTime", TDbValue::FromDateTime(EncodeTime(2, 30, 0, 0)));
    r.Set("ScheduleEachDay", 1);
    r.Set("DataExtraFields", "IncludeImageFiles=False\r\nDeleteOldFile=True\r\nFileAgeDays=2");
    r.Set("LastResult", "");
    r.Set("NextPlannedExecution", TDbValue::FromDateTime(0));
    Db().InsertRecord("ScheduledTasks", r);
    // Ten minutes at a time for four days, as the search's timer would see them.
    for (int step = 0; step < 4 * 144; ++step) {
      engine.SearchForTasks(kSearchDue);
      const TDateTime now = Now();
      clock_.AddSeconds(600);
      if (DatePart(Now()) == DatePart(now)) continue;
      // A day has ended: its archive is there, with the one before it.
      const CivilDateTime day = DecodeDateTime(now);
      if (day.day == first) continue;
      std::set<std::string> dates;
      for (const std::string& name : Archives(folder)) {
        if (name == "notes.zip") continue;
        dates.insert(name.substr(std::string("User_Archive_").size(), 10));
      }
      auto dateText = [&](int d) {
        char text[16];
        std::snprintf(text, sizeof text, "2026_%02d_%02d", month, d);
        return std::string(text);
      };
      std::set<std::string> expected = {dateText(day.day)};
      if (day.day > first + 1) expected.insert(dateText(day.day - 1));
      EXPECT_EQ(dates, expected) << "after " << day.day << "." << month << "\n" << Log();
    }
    EXPECT_TRUE(fs::exists(folder + "/notes.zip"));
    // The earlier period's archives are older than two days by then.
    if (month == 10) {
      for (const std::string& name : Archives(folder))
        EXPECT_EQ(name.find("2026_03_"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(Log().find("\",\"0\""), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Embedded, EmbeddedTasksTest, ::testing::Values(kDbEmbedded),
                         test::KindName);

// What a stored statement may be, read as each kind reads it.
TEST(StoredStatementTest, RefusalsByKind) {
  struct Case {
    const char* sql;
    bool sqlite;  // refused on the embedded kind
    bool mysql;   // refused on MySQL
  };
  const Case cases[] = {
      {"", true, true},
      {"  -- a comment only\n", true, true},
      {"/* nothing */", true, true},
      {"UPDATE Users SET Note='x'", false, false},
      {"UPDATE Users SET Note='x';", false, false},
      {"UPDATE Users SET Note='x'; -- done", false, false},
      {"UPDATE Users SET Note='a;b'", false, false},
      {"UPDATE Users SET Note='x'; UPDATE Users SET Note='y'", true, true},
      {"UPDATE Users SET Note='x';;", false, false},
      {"UPDATE Users SET Note='x' -- ;\n; DELETE FROM Users", true, true},
      {"SELECT 1 /* ; */", false, false},
      {"SELECT 1 /*! ; DELETE FROM Users */", false, true},
      {"UPDATE Users SET Note='it\\'s; DELETE FROM Users'", true, false},
      {"UPDATE Users SET Note=\"a;b\"", false, false},
      {"SELECT 1 # ; DELETE FROM Users", true, false},
      {"ATTACH DATABASE '/tmp/x.db' AS x", true, false},
      {"  detach x", true, false},
      {"VACUUM INTO '/root/copy.db'", true, false},
      {"VACUUM", false, false},
      {"UPDATE Users SET Note='attach vacuum into'", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!StoredStatementRefusal(c.sql, kDbEmbedded).empty(), c.sqlite) << c.sql;
    EXPECT_EQ(!StoredStatementRefusal(c.sql, kDbMySql).empty(), c.mysql) << c.sql;
  }
  EXPECT_EQ(StoredStatementText("a\\b\\\\c", kDbMySql), "a\\\\b\\\\\\\\c");
  EXPECT_EQ(StoredStatementText("a\\b", kDbEmbedded), "a\\b");
}

// What a backend says about a statement loses what it quotes of it.
TEST(StoredStatementTest, ErrorsLoseTheText) {
  const std::string sql = "UPDATE Users SET Password='Hx9-pass' WHER x";
  EXPECT_EQ(StoredStatementError("You have an error in your SQL syntax; check the manual near "
                                 "'WHER x' at line 1",
                                 sql, kDbMySql),
            "You have an error in your SQL syntax; check the manual near (...) at line 1");
  EXPECT_EQ(StoredStatementError("near \"WHER\": syntax error", sql, kDbEmbedded),
            "near (...): syntax error");
  EXPECT_EQ(StoredStatementError("Unknown column 'Hx9-pass' in 'field list'", sql, kDbMySql),
            "Unknown column '***' in 'field list'");
  EXPECT_EQ(StoredStatementError("error 42", "SET x='42'", kDbMySql), "error 42");
}

}  // namespace
}  // namespace qw
