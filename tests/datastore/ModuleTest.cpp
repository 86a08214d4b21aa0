#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "DataStoreSupport.h"
#include "datastore/DatabaseStart.h"
#include "datastore/MySqlTools.h"
#include "datastore/SqliteConnection.h"
#include "platform/CrashHandler.h"
#include "support/Latin1Locale.h"

namespace qw {
namespace {

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallScripts(data_);
    std::filesystem::copy_file(test::SourceDir() + "/data/language.txt",
                               data_.File("language.txt"));
    ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
  }
  void TearDown() override { dmDBCommon.Reset(); }
  TdmDBCommon& Install(const TDatabaseSettings& s) {
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
    return *dmDBCommon;
  }
  TDatabaseSettings Embedded(const std::string& folder) {
    TDatabaseSettings s;
    s.AccessDataPathname = folder;
    return s;
  }

  test::ScopedDataFolder data_;
};

TEST_F(ModuleTest, ConnectionStrings) {
  TDatabaseSettings s;
  s.AccessDataPathname = "/var/lib/db";
  s.ServerNameSqlServer = "localhost";
  s.IstanceSqlServer = "SQLEXPRESS";
  s.PortSqlServer = "1433";
  s.NomeDBSqlServer = "Quay";
  s.UserNameSqlServer = "sa;x";
  s.PasswordSqlServer = "never shown";
  s.ServerNameMySql = "db.example";
  s.UserNameMySql = "root";
  s.PasswordMySql = "never; shown";
  s.PortMySql = "3307";
  s.NomeDBMySql = "Quay}DB";
  TdmDBCommon& db = Install(s);
  EXPECT_EQ(db.BuildConnectionString(0, true, ""),
            "Data Source=/var/lib/db/TorvanelleQuaywise4.db;Sessions=/var/lib/db/Sessions.db");
  EXPECT_EQ(db.BuildConnectionString(0, true, "/other"),
            "Data Source=/other/TorvanelleQuaywise4.db;Sessions=/other/Sessions.db");
  EXPECT_EQ(db.BuildConnectionString(1, true, ""),
            "Driver={FreeTDS};Server=LOCALHOST\\SQLEXPRESS;Port=1433;Database=Quay;"
            "Trusted_Connection=Yes;");
  s.SqlServerWindowsAuthentication = false;
  s.IstanceSqlServer = "";
  s.PortSqlServer = "";
  db.SetSettings(s);
  EXPECT_EQ(db.BuildConnectionString(1, false, ""),
            "Driver={FreeTDS};Server=LOCALHOST;Uid={sa;x};");
  EXPECT_EQ(db.BuildConnectionString(2, true, ""),
            "Driver={MariaDB Unicode};Server=DB.EXAMPLE;Port=3307;Database={Quay}}DB};Uid=root;");
  EXPECT_EQ(db.BuildConnectionString(2, false, ""),
            "Driver={MariaDB Unicode};Server=DB.EXAMPLE;Port=3307;Uid=root;");
  EXPECT_EQ(db.BuildConnectionString(9, true, ""), "");
  EXPECT_EQ(TOdbcConnection::BracedValue(" a=b "), "{ a=b }");
  EXPECT_EQ(TOdbcConnection::BracedValue("plain"), "plain");
}

TEST_F(ModuleTest, ProbeReadings) {
  EDatabaseError login("Login failed", 18456, "28000"), refused("no route", 0, "08001"),
      noDriver("no driver", 0, "IM002"), odd("MESSAGE: something else", 5701, "42000"),
      noDatabase("cannot open", 911, "42000");
  struct Case {
    const EDatabaseError *connect, *use;
    bool server, login, exists;
    std::string message;
  } cases[] = {
      {nullptr, nullptr, true, true, true, ""},
      {&refused, nullptr, false, false, false, ""},
      {&noDriver, nullptr, false, false, false, ""},
      {&login, nullptr, true, false, false, ""},
      {&odd, nullptr, true, true, false, "MESSAGE: something else"},
      {nullptr, &noDatabase, true, true, false, ""},
      {nullptr, &odd, true, true, true, "MESSAGE: something else"},
  };
  for (const Case& c : cases) {
    TSqlServerProbe p = ClassifySqlServerProbe(c.connect, c.use);
    EXPECT_EQ(p.serverFound, c.server);
    EXPECT_EQ(p.loginOk, c.login);
    EXPECT_EQ(p.databaseExists, c.exists);
    EXPECT_EQ(p.message, c.message);
  }
  EDatabaseError denied("denied", 1045), unknown("unknown database", 1049), gone("gone", 2003);
  EXPECT_FALSE(ClassifyMySqlProbe(&denied, nullptr).loginOk);
  EXPECT_TRUE(ClassifyMySqlProbe(&gone, nullptr).databaseExists);  // "Unable to connect"
  EXPECT_FALSE(ClassifyMySqlProbe(nullptr, &unknown).databaseExists);
  EXPECT_TRUE(ClassifyMySqlProbe(nullptr, nullptr).databaseExists);
}

TEST_F(ModuleTest, NamesAreCheckedBeforeUse) {
  EXPECT_TRUE(ValidDatabaseName("TorvanelleQuaywise4"));
  EXPECT_TRUE(ValidDatabaseName("shop-2_$"));
  for (const char* bad : {"", "a`b", "a b", "a;DROP", "x'y", "a.b", "\xE9t\xE9"})
    EXPECT_FALSE(ValidDatabaseName(bad)) << bad;
  EXPECT_FALSE(ValidDatabaseName(std::string(65, 'a')));
  EXPECT_TRUE(ValidHostName("LOCALHOST"));
  EXPECT_TRUE(ValidHostName("::1"));
  EXPECT_FALSE(ValidHostName("-h"));
  EXPECT_FALSE(ValidHostName("a b"));
  EXPECT_TRUE(ValidUserName("o'brien"));
  EXPECT_FALSE(ValidUserName("--execute=x"));
  EXPECT_FALSE(ValidUserName("a\nb"));
}

// The database folder as the folder step resolves it: a Windows path maps to our folder; a
// path that is refused stays as written, for the connection to report.
TEST(DatabaseSettingsTest, TheFolderIsResolvedAsTheFolderStepResolvesIt) {
  test::ScopedDataFolder data;
  ServerConfig.Set(std::make_unique<TServerConfig>());
  struct Row {
    std::string setting, loaded;
  } rows[] = {
      {"C:\\ProgramData\\Torvanelle\\Shop DB", data.Root() + "/Torvanelle/Shop DB"},
      {"%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\db", data.File("db")},
      {data.File("db"), data.File("db")},
      {"\\\\fileserver\\share\\DB", "\\\\fileserver\\share\\DB"},
      {"/srv/db", "/srv/db"},
  };
  for (const Row& row : rows) {
    ServerConfig->DB.AccessDataPathname = row.setting;
    EXPECT_EQ(LoadDatabaseSettings().AccessDataPathname, row.loaded) << row.setting;
    EXPECT_EQ(ServerConfig->DB.AccessDataPathname, row.setting);  // the setting is untouched
  }
  ServerConfig.Reset();
}

// The module takes section DB as the configuration holds it, every field; without a
// configuration, the shared defaults with the default folder.
TEST(DatabaseSettingsTest, LoadTakesSectionDBAsTheConfigurationHoldsIt) {
  test::ScopedDataFolder data;
  auto config = std::make_unique<TServerConfig>();
  config->DB.DBType = 2;
  config->DB.AccessDataPathname = "/srv/db";
  config->DB.ServerNameMySql = "db.shop";
  config->DB.NomeDBMySql = "Shop";
  config->DB.UserNameMySql = "till";
  config->DB.PasswordMySql = "s3cret";
  config->DB.PortMySql = "3307";
  config->DB.IstanceSqlServer = "INST";
  config->DB.SqlServerWindowsAuthentication = false;
  ServerConfig.Set(std::move(config));
  TDatabaseSettings s = LoadDatabaseSettings();
  ServerConfig.Reset();
  EXPECT_EQ(s.DBType, 2);
  EXPECT_EQ(s.AccessDataPathname, "/srv/db");
  EXPECT_EQ(s.ServerNameMySql, "db.shop");
  EXPECT_EQ(s.NomeDBMySql, "Shop");
  EXPECT_EQ(s.UserNameMySql, "till");
  EXPECT_EQ(s.PasswordMySql, "s3cret");
  EXPECT_EQ(s.PortMySql, "3307");
  EXPECT_EQ(s.IstanceSqlServer, "INST");
  EXPECT_FALSE(s.SqlServerWindowsAuthentication);
  EXPECT_EQ(s.GetDBName(), "Shop");

  TDatabaseSettings none = LoadDatabaseSettings();
  EXPECT_EQ(none.AccessDataPathname, data.File(kAccessDBFolderName));
  EXPECT_EQ(none.NomeDBMySql, TDatabaseSettings().NomeDBMySql);
  EXPECT_EQ(none.PortMySql, "3306");
}

// The names reach DDL and tool arguments: what passes must not depend on the locale that
// main takes from the environment.
TEST_F(ModuleTest, NameChecksIgnoreTheLocale) {
  test::ScopedLatin1Locale latin1;
  if (!latin1.Active()) GTEST_SKIP() << "no Latin-1 locale on this machine (scripts/deps.sh)";
  EXPECT_FALSE(ValidDatabaseName("caf\xE9"));
  EXPECT_FALSE(
      ValidDatabaseName("a\xA0"
                        "b"));
  EXPECT_FALSE(ValidHostName("h\xF4te"));
  EXPECT_TRUE(ValidDatabaseName("cafe"));
  EXPECT_TRUE(ValidHostName("db.example"));
}

TEST_F(ModuleTest, EmbeddedFolderProblemsAreReported) {
  std::string missing = data_.File("nowhere");
  TdmDBCommon& db = Install(Embedded(missing));
  EXPECT_FALSE(db.ConnectDB("", 0, true, true));
  EXPECT_EQ(data_.Log(), "");  // quiet
  EXPECT_FALSE(db.ConnectDB("", 0, true, false));
  EXPECT_NE(data_.Log().find("Database file not found in the folder " + missing), std::string::npos)
      << data_.Log();

  EXPECT_FALSE(db.ConnectDB("\\\\server\\share", 0, true, false));
  EXPECT_NE(data_.Log().find("The network folder \\\\server\\share cannot be reached"),
            std::string::npos);

  // An existing folder without the file, which may not be created.
  std::string folder = data_.File("db");
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(db.ConnectDB(folder, 0, false, false));
  EXPECT_NE(data_.Log().find("Database file not found in the folder " + folder), std::string::npos);
}

TEST_F(ModuleTest, UnreadableFileFailsWithoutALine) {
  std::string folder = data_.File("db");
  std::filesystem::create_directories(folder);
  test::WriteFile(folder + "/" + kEmbeddedMainFile, std::string(4096, 'x'));
  TdmDBCommon& db = Install(Embedded(folder));
  EXPECT_FALSE(db.ConnectDB("", 0, true, false));
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(data_.Log(), "");
  EXPECT_THROW(db.Connection(), EDatabaseError);
}

TEST_F(ModuleTest, CheckLinkRepointsTheSessionsFile) {
  std::string a = data_.File("a"), b = data_.File("b");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  bool terminated = false;
  TdmDBCommon::Hooks hooks;
  hooks.terminate = [&] { terminated = true; };
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(Embedded(a), hooks));
  TdmDBCommon& db = *dmDBCommon;
  ASSERT_TRUE(db.ConnectDB("", 0, true, false));
  db.ExecSQL("Insert into Sessions (IDUser) Values (1)");
  EXPECT_TRUE(db.CheckLink());

  db.SetSettings(Embedded(b));
  EXPECT_TRUE(db.CheckLink());
  auto& sqlite =
      dynamic_cast<TSqliteConnection&>(*dynamic_cast<TConnectionKeeper&>(db.Connection()).Link());
  EXPECT_EQ(sqlite.AttachedFile(kSessionsSchema), b + "/" + kEmbeddedSessionsFile);
  auto q = db.NewQuery("Select Count(*) As N From Sessions");
  q->Open();
  EXPECT_EQ(q->FieldByName("N").AsInteger(), 0);  // the new file's own table

  std::string gone = data_.File("gone");
  db.SetSettings(Embedded(gone));
  EXPECT_FALSE(db.CheckLink());
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(db.Connected());
  EXPECT_NE(data_.Log().find("Unable to locate the folder " + gone), std::string::npos);
}

TEST_F(ModuleTest, SqlServerFailureLogsWithoutPassword) {
  TDatabaseSettings s;
  s.DBType = kDbSqlServer;
  s.ServerNameSqlServer = "127.0.0.1";
  s.PortSqlServer = std::to_string(ClosedPort());
  s.SqlServerWindowsAuthentication = false;
  s.UserNameSqlServer = "sa";
  s.PasswordSqlServer = "S3cret;pw}";
  TdmDBCommon& db = Install(s);
  EXPECT_FALSE(db.ConnectDB("", kDbSqlServer, true, false));
  std::string log = data_.Log();
  EXPECT_NE(log.find("SQL Server not found"), std::string::npos) << log;
  EXPECT_NE(log.find("Connection to Sql Server failed ! Connection String=Driver={FreeTDS};"
                     "Server=127.0.0.1;Port=" +
                     s.PortSqlServer + ";Database=TorvanelleQuaywise4;Uid=sa;\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("S3cret"), std::string::npos);
  EXPECT_NE(CrashExtraInfo().find("DBType=SQLServer"), std::string::npos);

  EXPECT_EQ(db.GetSqlServerDataPath(),
            "C:\\Program Files\\Microsoft SQL Server\\MSSQL.1\\MSSQL\\Data");
  EXPECT_NE(data_.Log().find("Error detecting SqlServer Data Path. Default used."),
            std::string::npos);
}

TEST_F(ModuleTest, StartStepWithoutModule) {
  EXPECT_FALSE(DatabaseStartStep());
  EXPECT_NE(data_.Log().find("Unable to connect to the database Extra Info : \""),
            std::string::npos)
      << data_.Log();
}

TEST_F(ModuleTest, StartStepTurnsAnEmptyFolderIntoADatabase) {
  std::string folder = data_.File("Torvanelle Quaywise Access DB");
  std::filesystem::create_directories(folder);
  Install(Embedded(folder));
  ASSERT_TRUE(DatabaseStartStep()) << data_.Log();
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + kEmbeddedMainFile));
  EXPECT_TRUE(dmDBCommon->FieldExists("Users", "TransfersLog"));
  EXPECT_TRUE(dmDBCommon->FieldExists("Sessions", "Log"));
  EXPECT_EQ(data_.Log(), "");
}

class MariaDbModuleTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    QW_REQUIRE_MARIADB(server_);
  }
  void TearDown() override {
    ModuleTest::TearDown();
    server_.DropDatabaseAtEnd(database_);
  }
  test::MariaDbServer server_ = test::MariaDbServer::FromEnvironment();
  std::string database_ = test::UniqueDatabaseName();
};

TEST_F(MariaDbModuleTest, RefusedLoginIsReportedWithoutPassword) {
  TDatabaseSettings s = server_.Settings(database_);
  s.PasswordMySql = "wrong;pass}word";
  TdmDBCommon& db = Install(s);
  EXPECT_FALSE(DatabaseStartStep());
  std::string log = data_.Log();
  EXPECT_NE(log.find("The database server refused the login"), std::string::npos) << log;
  EXPECT_NE(
      log.find("Unable to connect to the database Extra Info : Driver={MariaDB Unicode};Server=" +
               server_.host + ";Port=" + server_.port + ";Database=" + database_ +
               ";Uid=" + server_.user + ";\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find(server_.password), std::string::npos);
  EXPECT_EQ(db.Settings().AccessDataPathname, DefaultAccessDataPathname());
}

TEST_F(MariaDbModuleTest, MissingDatabaseIsCreatedOnlyWhenAsked) {
  TdmDBCommon& db = Install(server_.Settings(database_));
  EXPECT_FALSE(db.ConnectDB("", kDbMySql, false, false));
  EXPECT_NE(data_.Log().find("Database " + database_ + " doesn't exists !"), std::string::npos);
  EXPECT_TRUE(db.ConnectDB("", kDbMySql, true, false)) << data_.Log();
  EXPECT_TRUE(db.FieldExists("Sessions", "Log"));
  db.CloseConnection();
  EXPECT_TRUE(db.ConnectDB("", kDbMySql, false, true));  // now it exists

  TDatabaseSettings hostile = server_.Settings("x`; DROP DATABASE mysql; --");
  db.SetSettings(hostile);
  EXPECT_FALSE(db.ConnectDB("", kDbMySql, true, false));
  EXPECT_NE(data_.Log().find("Invalid database name : x`; DROP DATABASE mysql; --"),
            std::string::npos);
}

TEST_F(MariaDbModuleTest, ToolsGetThePasswordFromAPrivateFile) {
  TDatabaseSettings s = server_.Settings(database_);
  std::string optionPath;
  {
    TMySqlOptionFile f(data_.DataFolder(), s.PasswordMySql);
    optionPath = f.Path();
    struct stat st {};
    ASSERT_EQ(::stat(optionPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> args = MySqlConnectionArgs(s, f);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "--defaults-extra-file=" + optionPath);
    for (const std::string& a : args) EXPECT_EQ(a.find(s.PasswordMySql), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(optionPath));
  EXPECT_TRUE(TMySqlOptionFile(data_.DataFolder(), "").Path().empty());

  ProcessResult r =
      RunMySqlTool(data_.DataFolder(), s,
                   {"mariadb", "--batch", "--skip-column-names", "--execute=SELECT 40 + 2"});
  ASSERT_TRUE(r.exited) << r.error;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "42\n");
  // Nothing is left behind in the folder.
  for (const auto& e : std::filesystem::directory_iterator(data_.DataFolder()))
    EXPECT_EQ(e.path().filename().string().rfind("mysql-", 0), std::string::npos);

  s.UserNameMySql = "--execute=DROP DATABASE x";
  EXPECT_THROW(MySqlConnectionArgs(s, TMySqlOptionFile(data_.DataFolder(), "")), EDatabaseError);
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

TEST_F(ModuleTest, StartRunsTakeoverUpgradeAndSeedInOrder) {
  std::string folder = data_.File("db");
  std::filesystem::create_directories(folder);
  std::vector<std::string> calls;
  TdmDBCommon::Hooks hooks;
  hooks.reloadConfiguration = [&] { calls.push_back("reload"); };
  hooks.takeover = [&] {
    calls.push_back("takeover");
    return true;
  };
  hooks.seed = [&] {
    calls.push_back(dmDBCommon->FieldExists("Locations", "IP3") ? "seed" : "seed too early");
  };
  hooks.seedAfterTakeover = [&] { calls.push_back("tasks"); };
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(Embedded(folder), hooks));
  ASSERT_TRUE(dmDBCommon->InitDBForServer());
  EXPECT_EQ(calls, (std::vector<std::string>{"reload", "takeover", "seed", "tasks"}));

  // A failing seed makes the start fail; it logs nothing of its own here.
  dmDBCommon->GetHooks().takeover = nullptr;
  dmDBCommon->GetHooks().seed = [] { throw EDatabaseError("seed failed"); };
  EXPECT_FALSE(dmDBCommon->InitDBForServer());
  EXPECT_EQ(data_.Log(), "");
}

}  // namespace
}  // namespace qw
