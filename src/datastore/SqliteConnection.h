#pragma once

#include <memory>
#include <string>

#include "datastore/DbConnection.h"
#include "datastore/StatementCache.h"
#include "datastore/WalCheckpointer.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qw {

// The embedded database (kind 0) over libsqlite3. The file is opened read-write (created
// with mode 0600 when create is set), in WAL mode, with a 5 s busy wait, and with the
// double-quoted string fallback off, so "x" is always a name and never text. Statements
// go to SQLite in UTF-8; text columns come back in Windows-1252. Columns declared
// DATETIME read as date-time values (day counts). Bound statements are prepared once
// (persistent) and kept; values are bound with sqlite3_bind_* (text as UTF-8 of its full
// length, so a NUL inside is kept). Attaching or detaching a file drops the kept
// statements. The logs of the files are checkpointed on a thread of the connection's own
// (TWalCheckpointer), not by the commit that fills them.
class TSqliteConnection : public TDbConnection {
 public:
  // Raises EDatabaseError when the file cannot be opened (or is missing and create is
  // false) or is not a database.
  TSqliteConnection(const std::string& fileName, bool create);
  ~TSqliteConnection() override;

  // Attaches another file under a schema name (created when missing, mode 0600); its
  // tables then resolve unqualified when the main file has none of that name.
  void Attach(const std::string& fileName, const std::string& schema);
  void Detach(const std::string& schema);
  // The file attached under a schema name; empty when none is.
  std::string AttachedFile(const std::string& schema);
  bool TableExists(const std::string& table, const std::string& schema = "main");

  // TDbConnection
  TDBKind Kind() const override { return kDbEmbedded; }
  bool Connected() const override { return db_ != nullptr; }
  void Close() override;
  int64_t Execute(const std::string& sql) override;
  TDbResult Query(const std::string& sql) override;
  int64_t Execute(const std::string& sql, const TDbParams& params) override;
  TDbResult Query(const std::string& sql, const TDbParams& params) override;
  void ForgetStatements() override;
  TStatementCacheInfo StatementCache() const override { return statements_.Info(); }
  void SetStatementCacheCapacity(size_t capacity) override { statements_.SetCapacity(capacity); }
  int64_t LastInsertId() override;
  void BeginWork() override;
  void CommitWork() override;
  void RollbackWork() override;
  void SetSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;

 private:
  [[noreturn]] void Fail(int rc, const std::string& context = {});
  void Check(int rc, const std::string& context = {});
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

  // Runs a constant text through the kept statements.
  void RunPlain(const char* sql);
  // Prepares exactly one statement (null for only blanks or a comment); persistent ones
  // are meant to be kept.
  Statement PrepareSingle(const std::string& sql, bool persistent);
  // The kept statement of the text, prepared and kept when there is none (null for only
  // blanks or a comment, which is not kept).
  sqlite3_stmt* Prepared(const std::string& sql);
  int64_t StepToEnd(sqlite3_stmt* stmt);
  TDbResult ReadRows(sqlite3_stmt* stmt);

  // The WAL hook: reports the commit to the checkpointer.
  static int OnWalCommit(void* self, sqlite3* db, const char* schema, int pages);

  sqlite3* db_ = nullptr;
  TStatementCache<Statement> statements_;
  std::unique_ptr<TWalCheckpointer> checkpointer_;
};

}  // namespace qw
