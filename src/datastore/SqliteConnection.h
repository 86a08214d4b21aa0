#pragma once

#include <string>

#include "datastore/DbConnection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qw {

// The embedded database (kind 0) over libsqlite3. The file is opened read-write (created
// with mode 0600 when create is set), in WAL mode, with a 5 s busy wait, and with the
// double-quoted string fallback off, so "x" is always a name and never text. Statements
// go to SQLite in UTF-8; text columns come back in Windows-1252. Columns declared
// DATETIME read as date-time values (day counts).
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
  void RunPlain(const char* sql);
  // Prepares exactly one statement (null for only blanks or a comment); the caller owns it.
  sqlite3_stmt* PrepareSingle(const std::string& sql);

  sqlite3* db_ = nullptr;
};

}  // namespace qw
