#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CommonQuaywise/DatabaseSettings.h"
#include "datastore/ConnectionKeeper.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/SqlDialect.h"
#include "platform/ProgramInstance.h"

namespace qw {

// The embedded database's files in the AccessDataPathname folder, and the schema name
// under which every connection attaches the sessions file.
inline constexpr const char* kEmbeddedMainFile = "TorvanelleQuaywise4.db";
inline constexpr const char* kEmbeddedSessionsFile = "Sessions.db";
inline constexpr const char* kSessionsSchema = "SessionsDB";
// The ODBC drivers of the server kinds.
inline constexpr const char* kSqlServerDriver = "FreeTDS";
inline constexpr const char* kMySqlDriver = "MariaDB Unicode";

// What a probe of a server database found out.
struct TSqlServerProbe {
  bool serverFound = false;
  bool loginOk = false;
  bool databaseExists = false;
  std::string message;  // any other failure, logged as it is
};
struct TMySqlProbe {
  bool loginOk = false;
  bool databaseExists = false;
};

// The probe's reading of the diagnostics: the failure to connect without a database (null
// when it connected), then the failure of "USE" on the database (null when it worked or
// was not tried).
TSqlServerProbe ClassifySqlServerProbe(const EDatabaseError* connectError,
                                       const EDatabaseError* useError);
TMySqlProbe ClassifyMySqlProbe(const EDatabaseError* connectError, const EDatabaseError* useError);

// Database, host and user names go into DDL, connection strings and tool arguments only
// after these checks. A database name: 1 to 64 letters, digits, "_", "$" or "-". A host:
// letters, digits, ".", "-", "_", ":" (not starting with "-"). A user: 1 to 80 characters,
// no control characters, not starting with "-".
bool ValidDatabaseName(std::string_view name);
bool ValidHostName(std::string_view host);
bool ValidUserName(std::string_view user);

// The database module: the server's one connection (cnUtenti) and the operations through
// which everything reads and writes it. It lives on the engine thread and the main
// thread; every statement and query takes ServerLock. Failures are EDatabaseError
// (or the OS's errors); the texts that the module logs never carry a password.
class TdmDBCommon {
 public:
  struct Hooks {
    // Loads the configuration file again (InitDBForServer).
    std::function<void()> reloadConfiguration;
    // Section DB as the configuration holds it now, read when connecting; without it the
    // settings given to the module stay.
    std::function<TDatabaseSettings()> currentSettings;
    // The previous-version takeover; true when a converted database was taken over. A
    // failure it raises ends the start.
    std::function<bool()> takeover;
    // The seed of an empty database (PopolaTabelleDB) and the default tasks after a
    // takeover (PopolaCommonNuoveTabellaV4).
    std::function<void()> seed;
    std::function<void()> seedAfterTakeover;
    // Asks the service to stop itself (the sessions file cannot be linked).
    std::function<void()> terminate;
  };

  explicit TdmDBCommon(TDatabaseSettings settings, Hooks hooks = {});
  ~TdmDBCommon();
  TdmDBCommon(const TdmDBCommon&) = delete;
  TdmDBCommon& operator=(const TdmDBCommon&) = delete;

  const TDatabaseSettings& Settings() const { return settings_; }
  void SetSettings(TDatabaseSettings settings) { settings_ = std::move(settings); }
  Hooks& GetHooks() { return hooks_; }
  TSqlDialect Dialect() const { return TSqlDialect(settings_.DBType); }

  // The data-store start: reload the settings, take over a converted database, connect
  // (creating what is missing), check the sessions link, upgrade the schema and seed.
  // False when any of it failed; only the connection failures are logged here.
  bool InitDBForServer();
  // Closes the connection and opens one of the kind: kind 0 the files in accessFolder
  // (AccessDataPathname when empty), created with every table when createIfMissing; the
  // server kinds through ODBC, creating a missing database from its script in Scripts
  // of the data folder when createIfMissing. quiet: no probe and no log line on failure.
  bool ConnectDB(const std::string& accessFolder, int dbKind, bool createIfMissing, bool quiet);
  // The connection string of a kind, without any password (the password is handed to
  // the driver separately), so it may be shown and logged as it is.
  std::string BuildConnectionString(int dbKind, bool withDatabase,
                                    const std::string& accessFolder) const;
  // The configured connection, for the start failure's log line.
  std::string ConnectionDescription() const;
  // Kind 0: makes sure the sessions file of the configured folder is the one attached.
  bool CheckLink();

  // A query on the connection, not opened.
  std::unique_ptr<TDbQuery> NewQuery(const std::string& sql);
  // A bound query: one `?` in the text per value (see TDbQuery); its prepared statement
  // is kept by the connection.
  std::unique_ptr<TDbQuery> NewQuery(const std::string& sql, TDbParams params);
  // One statement that returns no rows, in a transaction of its own (inside a caller's
  // transaction it is part of that one: a failed statement leaves no trace there either),
  // taking ServerLock. On failure: rolled back, the statement added to the crash report's
  // context and logged "ExecSql error : " + statement + "- " + class + ":" + message at
  // level 0 (password values masked), and the error raised again. Values reach the
  // statement through the literal helpers, which escape what the kind needs; nothing is
  // changed here.
  void ExecSQL(const std::string& sql);
  // The same for a bound statement: one `?` in the text per value, the values bound by the
  // connection, the prepared statement kept. The failure's log line shows the text (with
  // its places, not the values). The number of rows changed (-1 when the backend does not
  // say).
  int64_t ExecSQL(const std::string& sql, const TDbParams& params);
  // Inserts one row from field names and values, bound as TDbParam::FromValue makes them,
  // like ExecSQL (takes ServerLock); the key that the database gave the row.
  int64_t InsertRecord(const std::string& table, const TDbRecord& record);
  // One connection used under the lock never has a foreign transaction open: false, at once.
  bool DBInTransaction() const { return false; }
  // True when table has a column of that name (a select of it runs).
  bool FieldExists(const std::string& table, const std::string& field);
  // Server kinds: "USE" the configured database. Nothing on kind 0.
  void UseDatabase();
  // Runs a seed or schema statement written in the Access spelling, adapted to the kind.
  // A failure is logged at level 1 as class + " error raised, with message : " + message
  // and not raised; the result says whether it ran.
  bool AdoExecute(const std::string& accessSpelling);

  // SQL Server: the folder for new database files.
  std::string GetSqlServerDataPath();
  TSqlServerProbe ProbeSqlServerDatabase(const std::string& database);
  TMySqlProbe ProbeMySqlDatabase(const std::string& database);
  // Create the configured database from the script of its kind (raise on failure).
  void CreateSqlServerDatabase();
  void CreateMySqlDatabase();

  // Whether the connection is open. A connection whose link to the database was lost is
  // reopened in the background (TConnectionKeeper): it counts as open again from the first
  // call after the new link is there. Takes ServerLock.
  bool Connected() const;
  // The open connection; raises EDatabaseError when there is none (EDatabaseLost while the
  // link is being reopened). It stays the same object across reopenings.
  TDbConnection& Connection();
  void CloseConnection();
  // Puts another connection in place of the current one (for instance a wrapper of it),
  // kept like the one ConnectDB opens: lost, it is replaced by one opened anew from the
  // settings.
  void AdoptConnection(std::unique_ptr<TDbConnection> connection);
  // The backend connection given away; the module has none afterwards.
  std::unique_ptr<TDbConnection> ReleaseConnection();
  // How long the module waits between attempts to reopen a lost connection.
  void SetReconnectBackoff(TReconnectBackoff backoff) { backoff_ = backoff; }

 private:
  // The connection kept from now on, reopened from the settings of this moment (and the
  // folder, for kind 0) when its link is lost. Caller holds ServerLock.
  void Keep(std::unique_ptr<TDbConnection> connection, const std::string& folder);
  void ConnectEmbedded(const std::string& folder, bool createIfMissing, bool quiet);
  void ConnectSqlServer(bool createIfMissing, bool quiet);
  void ConnectMySql(bool createIfMissing, bool quiet);
  std::unique_ptr<TDbConnection> OpenServer(int kind, bool withDatabase) const;
  void RunScript(int kind, const std::string& script);
  int64_t RunStatement(const std::string& sql, const TDbParams* params, bool wantKey);

  TDatabaseSettings settings_;
  Hooks hooks_;
  TReconnectBackoff backoff_;
  std::unique_ptr<TConnectionKeeper> cnUtenti_;
};

// The program's one database module; created at process entry when the program runs
// without parameters.
extern ProgramInstance<TdmDBCommon> dmDBCommon;

}  // namespace qw
