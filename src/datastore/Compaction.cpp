#include "datastore/Compaction.h"

#include <algorithm>
#include <chrono>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/MySqlTools.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

// Problems of an integrity check named in the log line; the rest are counted.
constexpr size_t kProblemsLogged = 10;

void CompactEmbedded(TdmDBCommon& db) {
  const std::string folder = db.Settings().AccessDataPathname;
  if (!db.Connected()) db.ConnectDB(folder, kDbEmbedded, false, true);
  TDbConnection& c = db.Connection();
  c.Execute("VACUUM main");
  c.Execute(std::string("VACUUM ") + kSessionsSchema);
  TDbResult check = c.Query("PRAGMA integrity_check");
  if (check.rows.size() == 1 && check.rows[0][0].AsString() == "ok") return;
  std::string problems;
  for (size_t i = 0; i < check.rows.size() && i < kProblemsLogged; ++i)
    problems += (i ? "; " : "") + check.rows[i][0].AsString();
  if (check.rows.size() > kProblemsLogged)
    problems += "; " + std::to_string(check.rows.size() - kProblemsLogged) + " more";
  std::string message = "Integrity check of " + folder + " failed : " + problems;
  LogQuietly(message);
  throw EDatabaseError(message);
}

[[noreturn]] void FailMySqlCheck(const std::string& message) {
  LogQuietly("Compaction error : " + message);
  throw EDatabaseError(message);
}

void CompactMySql(const TDatabaseSettings& s) {
  if (!ValidDatabaseName(s.NomeDBMySql))
    throw EDatabaseError("Invalid database name : " + s.NomeDBMySql);
  ProcessOptions options;
  options.timeout = std::chrono::seconds(std::max<int32_t>(1, s.ToolTimeoutSeconds));
  ProcessResult r = RunMySqlTool(
      GetDataFolder(), s, MySqlCheckCommand(MySqlToolPath("mysqlcheck"), s.NomeDBMySql), options);
  if (!r.started) FailMySqlCheck("mysqlcheck could not be started : " + r.error);
  if (r.timedOut)
    FailMySqlCheck("mysqlcheck did not end within " + std::to_string(s.ToolTimeoutSeconds) +
                   " s and was stopped");
  std::vector<std::string> errors = MySqlCheckErrors(r.output);
  if (r.exited && r.exitCode == 0 && errors.empty()) return;
  std::string message = "mysqlcheck ended with exit code " + std::to_string(r.exitCode);
  for (const std::string& e : errors) message += " ; " + e;
  if (errors.empty()) message += " : " + ascii::WithoutLineBreaks(r.output);
  FailMySqlCheck(message);
}

void CompactSqlServer(TdmDBCommon& db) {
  if (!db.Connected()) db.ConnectDB("", kDbSqlServer, true, true);
  const std::string& name = db.Settings().NomeDBSqlServer;
  if (!ValidDatabaseName(name)) throw EDatabaseError("Invalid database name : " + name);
  std::vector<std::string> statements = SqlServerCompactionStatements(name);
  TDbConnection& c = db.Connection();
  try {
    for (size_t i = 0; i + 1 < statements.size(); ++i) c.Execute(statements[i]);
  } catch (...) {
    // A failed check must not leave the database to one user: the server would be locked
    // out of it from the next connection on.
    try {
      c.Execute(statements.back());
    } catch (const std::exception& e) {
      LogQuietly("Compaction error : " + statements.back() + " - " + e.what());
    }
    throw;
  }
  c.Execute(statements.back());
}

}  // namespace

std::vector<std::string> SqlServerCompactionStatements(const std::string& database) {
  TSqlDialect d(kDbSqlServer);
  std::string name = d.QuoteSQLName(database);
  std::string literal = "N" + d.QuotedStr(database);
  return {"ALTER DATABASE " + name + " SET SINGLE_USER WITH NO_WAIT",
          "DBCC SHRINKDATABASE (" + literal + ", TRUNCATEONLY)",
          "DBCC CHECKDB (" + literal + ", REPAIR_REBUILD)",
          "ALTER DATABASE " + name + " SET MULTI_USER"};
}

std::vector<std::string> MySqlCheckCommand(const std::string& tool, const std::string& database) {
  // "--" ends the options: the name is never read as one.
  return {tool, "--repair", "--", database};
}

std::vector<std::string> MySqlCheckErrors(const std::string& output) {
  // mysqlcheck writes "<table>  OK", or the table's name followed by lines
  // "note     : ...", "warning  : ...", "error    : ..." and "status   : ...".
  std::vector<std::string> errors;
  for (std::string_view line : ascii::SplitLines(output)) {
    std::string_view t = ascii::Trim(line);
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii::EqualsIgnoreCase(ascii::Trim(t.substr(0, colon)), "error")) errors.emplace_back(t);
  }
  return errors;
}

void CompactDatabase(TdmDBCommon& db, bool reconnect) {
  ServerLockGuard lock(ServerLock());
  TDatabaseSettings s = db.Settings();
  if (s.DBType == kDbSqlServer) return CompactSqlServer(db);
  if (s.DBType != kDbEmbedded && s.DBType != kDbMySql) return;
  // The files are compacted through the connection itself (SQLite vacuums the attached
  // file too) and mysqlcheck needs none closed: with reconnect it stays as it is, so a
  // failed reopening cannot leave the server without its database.
  auto finish = [&] {
    if (!reconnect)
      db.CloseConnection();
    else if (!db.Connected())
      db.ConnectDB(s.DBType == kDbEmbedded ? s.AccessDataPathname : "", s.DBType, false, true);
  };
  try {
    if (s.DBType == kDbEmbedded)
      CompactEmbedded(db);
    else
      CompactMySql(s);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace qw
