#pragma once

#include <cstdint>
#include <string>

#include "datastore/DbValue.h"

namespace qw {

// The database kinds of the DBType setting. Kind 0 is the embedded database of this port
// (SQLite in place of the Access file); 1 and 2 are reached through ODBC.
enum TDBKind : int { kDbEmbedded = 0, kDbSqlServer = 1, kDbMySql = 2 };

// One open connection to a database. Not thread-safe: the database module uses it under
// ServerLock. Every method raises EDatabaseError on failure. Text in and out is
// Windows-1252; each backend converts at its own boundary.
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
