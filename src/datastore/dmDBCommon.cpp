#include "datastore/dmDBCommon.h"

#include <sys/stat.h>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/OdbcConnection.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/SchemaUpgrade.h"
#include "datastore/SqlSecrets.h"
#include "datastore/SqliteConnection.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

ProgramInstance<TdmDBCommon> dmDBCommon("dmDBCommon");

namespace {

// SQL Server: login failed; the database does not exist. MySQL: access denied; unknown
// database.
constexpr long kSqlServerLoginFailed = 18456;
constexpr long kSqlServerNoDatabase = 911;
constexpr long kMySqlAccessDenied = 1045;
constexpr long kMySqlUnknownDatabase = 1049;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using ascii::IsAlnum;
constexpr auto Upper = ascii::UpperCase;

// Every occurrence of from (letter case ignored) replaced by to.
std::string ReplaceAllNoCase(const std::string& text, std::string_view from, std::string_view to) {
  return ReplaceAllStr(from, to, text);
}

std::string ReadScript(const std::string& path) {
  std::optional<std::string> script = TryReadWholeFile(path);
  if (!script) throw EDatabaseError("Unable to read " + path);
  return *std::move(script);
}

std::string KindLine(int kind) {
  switch (kind) {
    case kDbSqlServer:
      return "DBType=SQLServer";
    case kDbMySql:
      return "DBType=MySql";
    default:
      return "DBType=Access";
  }
}

// The host as connection strings carry it.
std::string ResolveDBHost(const std::string& host) {
  return Upper(host);
}

std::string ScriptPath(const char* name) {
  return DataFile("Scripts") + "/" + name;
}

// A lost link is reopened on the keeper's thread: each attempt gives up within this.
constexpr int kReopenLoginTimeoutSeconds = 5;

std::string ConnectionStringOf(const TDatabaseSettings& s, int dbKind, bool withDatabase,
                               const std::string& accessFolder) {
  auto braced = [](const std::string& v) { return TOdbcConnection::BracedValue(v); };
  switch (dbKind) {
    case kDbEmbedded: {
      std::string folder = accessFolder.empty() ? s.AccessDataPathname : accessFolder;
      return "Data Source=" + folder + "/" + kEmbeddedMainFile + ";Sessions=" + folder + "/" +
             kEmbeddedSessionsFile;
    }
    case kDbSqlServer: {
      std::string server = ResolveDBHost(s.ServerNameSqlServer);
      if (!s.IstanceSqlServer.empty()) server += "\\" + s.IstanceSqlServer;
      std::string cs = std::string("Driver={") + kSqlServerDriver + "};Server=" + braced(server);
      if (!s.PortSqlServer.empty()) cs += ";Port=" + braced(s.PortSqlServer);
      if (withDatabase) cs += ";Database=" + braced(s.NomeDBSqlServer);
      if (s.SqlServerWindowsAuthentication)
        cs += ";Trusted_Connection=Yes";
      else
        cs += ";Uid=" + braced(s.UserNameSqlServer);
      return cs + ";";
    }
    case kDbMySql: {
      std::string cs = std::string("Driver={") + kMySqlDriver +
                       "};Server=" + braced(ResolveDBHost(s.ServerNameMySql));
      if (!s.PortMySql.empty()) cs += ";Port=" + braced(s.PortMySql);
      if (withDatabase) cs += ";Database=" + braced(s.NomeDBMySql);
      cs += ";Uid=" + braced(s.UserNameMySql);
      return cs + ";";
    }
    default:
      return {};
  }
}

std::string PasswordOf(const TDatabaseSettings& s, int kind) {
  if (kind == kDbSqlServer)
    return s.SqlServerWindowsAuthentication ? std::string() : s.PasswordSqlServer;
  return s.PasswordMySql;
}

std::string DatabaseNameOf(const TDatabaseSettings& s, int kind) {
  return kind == kDbSqlServer ? s.NomeDBSqlServer : s.NomeDBMySql;
}

std::unique_ptr<TDbConnection> OpenServerConnection(const TDatabaseSettings& s, int kind,
                                                    bool withDatabase,
                                                    int loginTimeoutSeconds = 15) {
  std::string database = DatabaseNameOf(s, kind);
  if (withDatabase && !ValidDatabaseName(database))
    throw EDatabaseError("Invalid database name : " + database);
  return std::make_unique<TOdbcConnection>(static_cast<TDBKind>(kind),
                                           ConnectionStringOf(s, kind, withDatabase, ""),
                                           PasswordOf(s, kind), loginTimeoutSeconds);
}

// The connection opened anew after its link was lost: the same database, nothing created,
// nothing logged (it runs off ServerLock).
std::unique_ptr<TDbConnection> Reopen(const TDatabaseSettings& s, int kind,
                                      const std::string& folder) {
  if (kind == kDbEmbedded) {
    auto c = std::make_unique<TSqliteConnection>(folder + "/" + kEmbeddedMainFile, false);
    c->Attach(folder + "/" + kEmbeddedSessionsFile, kSessionsSchema);
    return c;
  }
  auto c = OpenServerConnection(s, kind, true, kReopenLoginTimeoutSeconds);
  c->Execute("USE " + TSqlDialect(kind).QuoteSQLName(DatabaseNameOf(s, kind)));
  return c;
}

}  // namespace

TSqlServerProbe ClassifySqlServerProbe(const EDatabaseError* connectError,
                                       const EDatabaseError* useError) {
  TSqlServerProbe p;
  if (connectError) {
    const std::string& state = connectError->SqlState();
    if (connectError->NativeError() == kSqlServerLoginFailed) {
      p.serverFound = true;
    } else if (state == "08001" || state == "08S01" || state == "HYT00" ||
               state.rfind("IM", 0) == 0) {
      // Unreachable, timed out, or no driver: no server to talk to.
    } else {
      p.serverFound = true;
      p.loginOk = true;
      p.message = connectError->what();
    }
    return p;
  }
  p.serverFound = p.loginOk = true;
  if (!useError) {
    p.databaseExists = true;
  } else if (useError->NativeError() != kSqlServerNoDatabase) {
    p.databaseExists = true;
    p.message = useError->what();
  }
  return p;
}

TMySqlProbe ClassifyMySqlProbe(const EDatabaseError* connectError, const EDatabaseError* useError) {
  TMySqlProbe p;
  p.loginOk = !(connectError && connectError->NativeError() == kMySqlAccessDenied);
  if (p.loginOk) p.databaseExists = !(useError && useError->NativeError() == kMySqlUnknownDatabase);
  return p;
}

bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!IsAlnum(c) && c != '_' && c != '$' && c != '-') return false;
  return true;
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 255 || host.front() == '-') return false;
  for (char c : host)
    if (!IsAlnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  return true;
}

bool ValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 80 || user.front() == '-') return false;
  for (char c : user)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

TdmDBCommon::TdmDBCommon(TDatabaseSettings settings, Hooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

TdmDBCommon::~TdmDBCommon() = default;

bool TdmDBCommon::Connected() const {
  ServerLockGuard lock(ServerLock());
  if (!cnUtenti_) return false;
  cnUtenti_->Recover();
  return cnUtenti_->Connected();
}

TDbConnection& TdmDBCommon::Connection() {
  ServerLockGuard lock(ServerLock());
  if (!Connected()) {
    if (cnUtenti_ && cnUtenti_->Lost())
      throw EDatabaseLost("The connection to the database is lost");
    throw EDatabaseError("The database connection is closed");
  }
  return *cnUtenti_;
}

void TdmDBCommon::CloseConnection() {
  ServerLockGuard lock(ServerLock());
  cnUtenti_.reset();
}

void TdmDBCommon::Keep(std::unique_ptr<TDbConnection> connection, const std::string& folder) {
  if (!connection) {
    cnUtenti_.reset();
    return;
  }
  const int kind = connection->Kind();
  cnUtenti_ = std::make_unique<TConnectionKeeper>(
      std::move(connection),
      [settings = settings_, kind, folder] { return Reopen(settings, kind, folder); }, backoff_);
}

void TdmDBCommon::AdoptConnection(std::unique_ptr<TDbConnection> connection) {
  ServerLockGuard lock(ServerLock());
  Keep(std::move(connection), settings_.AccessDataPathname);
}

std::unique_ptr<TDbConnection> TdmDBCommon::ReleaseConnection() {
  ServerLockGuard lock(ServerLock());
  if (!cnUtenti_) return nullptr;
  std::unique_ptr<TDbConnection> link = cnUtenti_->ReleaseLink();
  cnUtenti_.reset();
  return link;
}

bool TdmDBCommon::InitDBForServer() {
  if (hooks_.reloadConfiguration) hooks_.reloadConfiguration();
  if (hooks_.currentSettings) settings_ = hooks_.currentSettings();
  bool converted = false;
  try {
    converted = hooks_.takeover ? hooks_.takeover() : false;
  } catch (const std::exception&) {
    // Logged where it failed; no new database is made beside a waiting converted one.
    return false;
  }
  CloseConnection();
  if (!ConnectDB(settings_.AccessDataPathname, settings_.DBType, true, false)) return false;
  try {
    if (settings_.DBType == kDbEmbedded) CheckLink();
    AggiornaFormatoArchivi(*this);
    if (hooks_.seed) hooks_.seed();
    if (converted && hooks_.seedAfterTakeover) hooks_.seedAfterTakeover();
    return true;
  } catch (...) {
    // The failing statement has been logged where it failed.
    return false;
  }
}

bool TdmDBCommon::ConnectDB(const std::string& accessFolder, int dbKind, bool createIfMissing,
                            bool quiet) {
  if (hooks_.currentSettings) settings_ = hooks_.currentSettings();
  CloseConnection();
  AppendCrashContext("\r\n" + KindLine(dbKind));
  std::string folder = accessFolder.empty() ? settings_.AccessDataPathname : accessFolder;
  switch (dbKind) {
    case kDbEmbedded:
      ConnectEmbedded(folder, createIfMissing, quiet);
      break;
    case kDbSqlServer:
      ConnectSqlServer(createIfMissing, quiet);
      break;
    case kDbMySql:
      ConnectMySql(createIfMissing, quiet);
      break;
    default:
      break;
  }
  return Connected();
}

void TdmDBCommon::ConnectEmbedded(const std::string& folder, bool createIfMissing, bool quiet) {
  std::string mainFile = folder + "/" + kEmbeddedMainFile;
  try {
    if (!IsDirectory(folder)) throw EDatabaseError("Folder not found: " + folder);
    auto c = std::make_unique<TSqliteConnection>(mainFile, createIfMissing);
    c->Attach(folder + "/" + kEmbeddedSessionsFile, kSessionsSchema);
    if (createIfMissing) {
      // Every table that is missing: a new file becomes a complete database, and one
      // whose creation was cut short is completed.
      TDbTransaction tx(*c);
      for (const TTableDef& t : SchemaCatalogue()) {
        bool inSessions = t.InSessionsFile();
        if (c->TableExists(t.name, inSessions ? kSessionsSchema : "main")) continue;
        for (const std::string& sql :
             CreateTableStatements(t, kDbEmbedded, inSessions ? kSessionsSchema : ""))
          c->Execute(sql);
      }
      tx.Commit();
    }
    ServerLockGuard lock(ServerLock());
    Keep(std::move(c), folder);
  } catch (const std::exception&) {
    if (quiet) return;
    if (folder.find("\\\\") != std::string::npos)
      LogQuietly(DataStoreTextWith(1394, "XXX", folder));
    else if (!FileExists(mainFile))
      LogQuietly(DataStoreTextWith(381, "XYZ", folder));
    // An existing file that cannot be opened is reported by the caller.
  }
}

std::unique_ptr<TDbConnection> TdmDBCommon::OpenServer(int kind, bool withDatabase) const {
  return OpenServerConnection(settings_, kind, withDatabase);
}

void TdmDBCommon::ConnectSqlServer(bool createIfMissing, bool quiet) {
  const std::string& database = settings_.NomeDBSqlServer;
  try {
    auto c = OpenServer(kDbSqlServer, true);
    AdoptConnection(std::move(c));
    UseDatabase();
  } catch (const std::exception&) {
    CloseConnection();
    if (!quiet) {
      TSqlServerProbe p = ProbeSqlServerDatabase(database);
      if (!p.message.empty()) {
        LogQuietly(p.message);
        return;
      }
      if (!p.serverFound) {
        LogQuietly(DataStoreText(382));
      } else if (!p.loginOk) {
        LogQuietly(DataStoreText(383));
      } else if (!p.databaseExists) {
        if (createIfMissing) {
          try {
            CreateSqlServerDatabase();
            AdoptConnection(OpenServer(kDbSqlServer, true));
            UseDatabase();
          } catch (const std::exception&) {
            CloseConnection();
          }
        } else {
          LogQuietly("Database " + database + " doesn't exists !");
        }
      }
    }
  }
  if (!Connected())
    LogQuietly("Connection to Sql Server failed ! Connection String=" +
               BuildConnectionString(kDbSqlServer, true, ""));
}

void TdmDBCommon::ConnectMySql(bool createIfMissing, bool quiet) {
  if (!TOdbcConnection::DriverInstalled(kMySqlDriver)) {
    LogQuietly("Missing MySQL or ODBC Connector 5.1 !");
    return;
  }
  const std::string& database = settings_.NomeDBMySql;
  try {
    AdoptConnection(OpenServer(kDbMySql, true));
    UseDatabase();
  } catch (const std::exception&) {
    CloseConnection();
    if (quiet) return;
    if (!ValidDatabaseName(database)) {
      LogQuietly("Invalid database name : " + database);
      return;
    }
    TMySqlProbe p = ProbeMySqlDatabase(database);
    if (!p.loginOk) {
      LogQuietly(DataStoreText(383));
    } else if (p.databaseExists) {
      LogQuietly("Unable to connected to MySql !");
    } else if (createIfMissing) {
      try {
        CreateMySqlDatabase();
        AdoptConnection(OpenServer(kDbMySql, true));
        UseDatabase();
      } catch (const std::exception&) {
        CloseConnection();
      }
    } else {
      LogQuietly("Database " + database + " doesn't exists !");
    }
  }
}

std::string TdmDBCommon::BuildConnectionString(int dbKind, bool withDatabase,
                                               const std::string& accessFolder) const {
  return ConnectionStringOf(settings_, dbKind, withDatabase, accessFolder);
}

std::string TdmDBCommon::ConnectionDescription() const {
  return BuildConnectionString(settings_.DBType, true, settings_.AccessDataPathname);
}

bool TdmDBCommon::CheckLink() {
  if (settings_.DBType != kDbEmbedded) return false;
  const std::string& folder = settings_.AccessDataPathname;
  try {
    ServerLockGuard lock(ServerLock());
    Connection();  // raises when there is none
    auto* c = dynamic_cast<TSqliteConnection*>(cnUtenti_->Link());
    if (!c) return false;
    std::string attached = c->AttachedFile(kSessionsSchema);
    std::string wanted = folder + "/" + kEmbeddedSessionsFile;
    if (!attached.empty() && Upper(attached).find(Upper(folder)) != std::string::npos) return true;
    try {
      if (!attached.empty()) c->Detach(kSessionsSchema);
      if (!IsDirectory(folder)) throw EDatabaseError("Folder not found: " + folder);
      c->Attach(wanted, kSessionsSchema);
      // A new sessions file gets its table, so that Sessions resolves.
      const TTableDef* sessions = FindTable("Sessions");
      if (!c->TableExists(sessions->name, kSessionsSchema))
        for (const std::string& sql :
             CreateTableStatements(*sessions, kDbEmbedded, kSessionsSchema))
          c->Execute(sql);
      return true;
    } catch (const std::exception&) {
      CloseConnection();
      LogQuietly("Unable to locate the folder " + folder);
      if (hooks_.terminate) hooks_.terminate();
      return false;
    }
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "#");
    return false;
  }
}

std::unique_ptr<TDbQuery> TdmDBCommon::NewQuery(const std::string& sql) {
  return std::make_unique<TDbQuery>(*this, sql);
}

std::unique_ptr<TDbQuery> TdmDBCommon::NewQuery(const std::string& sql, TDbParams params) {
  return std::make_unique<TDbQuery>(*this, sql, std::move(params));
}

// The key of the new row when wantKey, else the rows changed.
int64_t TdmDBCommon::RunStatement(const std::string& sql, const TDbParams* params, bool wantKey) {
  ServerLockGuard lock(ServerLock());
  try {
    TDbConnection& c = Connection();
    auto run = [&] {
      int64_t changed = params ? c.Execute(sql, *params) : c.Execute(sql);
      return wantKey ? c.LastInsertId() : changed;
    };
    // A statement fails as a whole on every kind: inside a caller's transaction it needs
    // no savepoint of its own (which would cost two more round trips per statement).
    if (c.InTransaction()) return run();
    TDbTransaction tx(c);
    int64_t result = run();
    tx.Commit();
    return result;
  } catch (const EDatabaseLost&) {
    throw;  // the outage is logged once, where it began
  } catch (const std::exception& e) {
    std::vector<std::string> secrets;
    std::string shown = MaskSqlSecrets(sql, settings_.DBType == kDbMySql, &secrets);
    AppendCrashContext("\r\n" + shown);
    LogQuietly("ExecSql error : " + shown + "-" + " " + ExceptionClassName(e) + ":" +
               ScrubSecrets(e.what(), secrets));
    throw;
  }
}

void TdmDBCommon::ExecSQL(const std::string& sql) {
  RunStatement(sql, nullptr, false);
}

int64_t TdmDBCommon::ExecSQL(const std::string& sql, const TDbParams& params) {
  return RunStatement(sql, &params, false);
}

int64_t TdmDBCommon::InsertRecord(const std::string& table, const TDbRecord& record) {
  TSqlDialect d = Dialect();
  std::string sql = "INSERT INTO " + d.QuoteSQLName(table);
  TDbParams params;
  if (record.Fields().empty()) {
    sql += d.Kind() == kDbMySql ? " () VALUES ()" : " DEFAULT VALUES";
  } else {
    // The same fields give the same text, so the prepared insert is kept between rows.
    std::string names, places;
    params.reserve(record.Fields().size());
    for (const auto& [name, value] : record.Fields()) {
      if (!names.empty()) {
        names += ", ";
        places += ", ";
      }
      names += d.QuoteSQLName(name);
      places += "?";
      params.push_back(TDbParam::FromValue(value));
    }
    sql += " (" + names + ") VALUES (" + places + ")";
  }
  return RunStatement(sql, &params, true);
}

bool TdmDBCommon::FieldExists(const std::string& table, const std::string& field) {
  try {
    ServerLockGuard lock(ServerLock());
    Connection().Query("Select " + field + " from " + table + " where 1=0");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TdmDBCommon::UseDatabase() {
  int kind = Connection().Kind();
  if (kind == kDbEmbedded) return;
  std::string name = kind == kDbSqlServer ? settings_.NomeDBSqlServer : settings_.NomeDBMySql;
  if (!ValidDatabaseName(name)) throw EDatabaseError("Invalid database name : " + name);
  ServerLockGuard lock(ServerLock());
  Connection().Execute("USE " + TSqlDialect(kind).QuoteSQLName(name));
}

bool TdmDBCommon::AdoExecute(const std::string& accessSpelling) {
  ServerLockGuard lock(ServerLock());
  std::string sql;
  try {
    sql = Dialect().AdaptAccessSpelling(accessSpelling);
    Connection().Execute(sql);
    return true;
  } catch (const std::exception& e) {
    std::vector<std::string> secrets;
    MaskSqlSecrets(sql.empty() ? accessSpelling : sql, settings_.DBType == kDbMySql, &secrets);
    LogQuietly(
        ExceptionClassName(e) + " error raised, with message : " + ScrubSecrets(e.what(), secrets),
        kLogNotice);
    return false;
  }
}

std::string TdmDBCommon::GetSqlServerDataPath() {
  try {
    auto c = OpenServer(kDbSqlServer, false);
    TDbResult r = c->Query(
        "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)) AS PathDB");
    if (r.rows.empty() || r.rows[0][0].AsString().empty()) throw EDatabaseError("no data path");
    std::string path = r.rows[0][0].AsString();
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
  } catch (const std::exception&) {
    LogQuietly("Error detecting SqlServer Data Path. Default used.");
    return "C:\\Program Files\\Microsoft SQL Server\\MSSQL.1\\MSSQL\\Data";
  }
}

TSqlServerProbe TdmDBCommon::ProbeSqlServerDatabase(const std::string& database) {
  std::unique_ptr<TDbConnection> c;
  try {
    c = OpenServer(kDbSqlServer, false);
  } catch (const EDatabaseError& e) {
    return ClassifySqlServerProbe(&e, nullptr);
  }
  if (!ValidDatabaseName(database)) {
    TSqlServerProbe p = ClassifySqlServerProbe(nullptr, nullptr);
    p.message = "Invalid database name : " + database;
    return p;
  }
  try {
    c->Execute("USE " + TSqlDialect(kDbSqlServer).QuoteSQLName(database));
  } catch (const EDatabaseError& e) {
    return ClassifySqlServerProbe(nullptr, &e);
  }
  return ClassifySqlServerProbe(nullptr, nullptr);
}

TMySqlProbe TdmDBCommon::ProbeMySqlDatabase(const std::string& database) {
  std::unique_ptr<TDbConnection> c;
  try {
    c = OpenServer(kDbMySql, false);
  } catch (const EDatabaseError& e) {
    return ClassifyMySqlProbe(&e, nullptr);
  }
  try {
    if (!ValidDatabaseName(database)) throw EDatabaseError("Invalid database name", 0);
    c->Execute("USE " + TSqlDialect(kDbMySql).QuoteSQLName(database));
  } catch (const EDatabaseError& e) {
    return ClassifyMySqlProbe(nullptr, &e);
  }
  return ClassifyMySqlProbe(nullptr, nullptr);
}

void TdmDBCommon::RunScript(int kind, const std::string& script) {
  auto c = OpenServer(kind, false);
  for (const std::string& statement : SplitSqlScript(script, kind)) c->Execute(statement);
}

void TdmDBCommon::CreateSqlServerDatabase() {
  const std::string& name = settings_.NomeDBSqlServer;
  if (!ValidDatabaseName(name)) throw EDatabaseError("Invalid database name : " + name);
  std::string script = ReadScript(ScriptPath(kSqlServerScriptName));
  std::string path = GetSqlServerDataPath();
  std::string sep = path.find('/') != std::string::npos ? "/" : "\\";
  // The file names stand inside N'...' literals of the script.
  auto file = [&](const std::string& suffix) {
    std::string f = path + sep + name + suffix;
    std::string out;
    for (char ch : f) {
      if (ch == '\'') out += '\'';
      out += ch;
    }
    return out;
  };
  script = ReplaceAllNoCase(script, "%DBName%", name);
  script = ReplaceAllNoCase(script, "%Filename%", file(".mdf"));
  script = ReplaceAllNoCase(script, "%LogFilename%", file("_log.ldf"));
  script = ReplaceAllNoCase(script, "%SessionFilename%", file("Session.ndf"));
  script = ReplaceAllNoCase(script, "%QuaywiseDataFilename%", file("Data.ndf"));
  RunScript(kDbSqlServer, script);
}

void TdmDBCommon::CreateMySqlDatabase() {
  const std::string& name = settings_.NomeDBMySql;
  if (!ValidDatabaseName(name)) throw EDatabaseError("Invalid database name : " + name);
  std::string script = ReadScript(ScriptPath(kMySqlScriptName));
  RunScript(kDbMySql, ReplaceAllNoCase(script, "%DBName%", name));
}

}  // namespace qw
