#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/DbParam.h"
#include "datastore/DbValue.h"

namespace qw {

// The database kinds of the DBType setting. Kind 0 is the embedded database of this port
// (SQLite in place of the Access file); 1 and 2 are reached through ODBC.
enum TDBKind : int { kDbEmbedded = 0, kDbSqlServer = 1, kDbMySql = 2 };

// Raised by a connection whose link to the database is gone, for every use until a new
// link is open (TConnectionKeeper), and by the commit of a transaction that went with it.
class EDatabaseLost : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// Whether a failure of a connection of that kind says that the link itself is gone (the
// server went away or the file cannot be read or written any more), rather than that one
// statement was refused: ODBC states of class 08 (communication link failure and the
// like), MySQL's "server has gone away", "lost connection" and "connection killed", and
// SQLite's I/O errors and files that can no longer be opened.
bool IsLostConnection(TDBKind kind, const EDatabaseError& e);

// One open connection to a database. Not thread-safe: the database module uses it under
// ServerLock. Every method raises EDatabaseError on failure. Text in and out is
// Windows-1252; each backend converts at its own boundary.
//
// Statements come in two forms. Execute(sql) and Query(sql) run a text as it stands,
// prepared anew each time (texts with their values written in rarely repeat). The bound
// forms take a text with one `?` per value and the values apart (TDbParam): the backend
// binds them, and the connection keeps the prepared statement by its text for the next
// run (TStatementCache: bounded, least recently used dropped). A kept statement is reset
// and its values cleared after every run, failed runs included, so it is always ready
// again. The kept statements go when the connection closes, when it runs a statement that
// changes the schema (ChangesSchema), and on ForgetStatements, which the schema upgrade
// calls at its end. A kept statement that the server finds stale (another connection
// changed a table under it) is prepared again once.
//
// Transactions nest: the outermost StartTransaction begins a transaction of the backend,
// each inner one sets a savepoint, so an inner Rollback undoes only its own work and the
// outer caller decides about the rest.
class TDbConnection {
 public:
  virtual ~TDbConnection() = default;
  TDbConnection() = default;
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  virtual TDBKind Kind() const = 0;
  virtual bool Connected() const = 0;
  virtual void Close() = 0;

  // Runs exactly one statement that returns no rows; the number of rows it changed, or -1
  // when the backend does not say.
  virtual int64_t Execute(const std::string& sql) = 0;
  // Runs exactly one statement and reads all of its rows.
  virtual TDbResult Query(const std::string& sql) = 0;
  // The bound forms: the number of values must be the number of `?` of the text (else
  // EDatabaseError, nothing run).
  virtual int64_t Execute(const std::string& sql, const TDbParams& params) = 0;
  virtual TDbResult Query(const std::string& sql, const TDbParams& params) = 0;
  // Drops every kept statement; the connection stays open.
  virtual void ForgetStatements() = 0;
  virtual TStatementCacheInfo StatementCache() const = 0;
  // At least 1; the least recently used statements beyond it go at once.
  virtual void SetStatementCacheCapacity(size_t capacity) = 0;
  // The key that the backend assigned to the last row this connection inserted.
  virtual int64_t LastInsertId() = 0;

  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return depth_ > 0; }
  int TransactionDepth() const { return depth_; }

  // Backend primitives behind the nesting above; public so that a wrapping connection can
  // forward them.
  virtual void BeginWork() = 0;
  virtual void CommitWork() = 0;
  virtual void RollbackWork() = 0;
  virtual void SetSavepoint(const std::string& name) = 0;
  virtual void RollbackToSavepoint(const std::string& name) = 0;
  virtual void ReleaseSavepoint(const std::string& name) = 0;

 protected:
  // True when the statement's first word is one that changes tables or schemas (ALTER,
  // CREATE, DROP, RENAME, TRUNCATE, ATTACH, DETACH; letter case ignored): the backends
  // then let their kept statements go.
  static bool ChangesSchema(std::string_view sql);
  // A backend calls this when it closes, so that a later connection starts clean.
  void ForgetTransactions() { depth_ = 0; }

 private:
  static std::string SavepointName(int depth);
  int depth_ = 0;
};

// RAII transaction: started by the constructor, rolled back by the destructor unless
// committed.
class TDbTransaction {
 public:
  explicit TDbTransaction(TDbConnection& connection);
  ~TDbTransaction();
  TDbTransaction(const TDbTransaction&) = delete;
  TDbTransaction& operator=(const TDbTransaction&) = delete;

  void Commit();
  void Rollback();

 private:
  TDbConnection& connection_;
  bool open_ = true;
};

}  // namespace qw
