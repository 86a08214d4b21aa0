#include "datastore/SqliteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "datastore/TextCodec.h"

namespace qw {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Creates a missing file with mode 0600 before SQLite opens it, so the database (and the
// WAL and shared-memory files, which take the main file's mode) is never readable by
// others.
void CreatePrivateFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// A text literal (') or a name (") of SQLite, the quote character doubled inside.
std::string Quote(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char ch : text) {
    if (ch == quote) out += quote;
    out += ch;
  }
  out += quote;
  return out;
}

// SQLite reads a statement up to its first NUL byte; one inside would cut it short.
void RefuseNul(const std::string& sql) {
  if (sql.find('\0') != std::string::npos)
    throw EDatabaseError("A statement may not contain a NUL character");
}

bool OnlyBlanks(const char* tail) {
  for (; tail && *tail; ++tail)
    if (*tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n' && *tail != ';')
      return false;
  return true;
}

}  // namespace

TSqliteConnection::TSqliteConnection(const std::string& fileName, bool create) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) {
    if (!create) throw EDatabaseError("Database file not found: " + fileName, SQLITE_CANTOPEN);
    CreatePrivateFile(fileName);
  }
  int rc =
      sqlite3_open_v2(fileName.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw EDatabaseError(fileName + ": " + Utf8ToCp1252(message), rc);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    // Reads the header: a file that is not a database (or is locked) fails here.
    Query("PRAGMA journal_mode=WAL");
    RunPlain("PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

TSqliteConnection::~TSqliteConnection() {
  Close();
}

void TSqliteConnection::Close() {
  if (!db_) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
  ForgetTransactions();
}

void TSqliteConnection::Fail(int rc, const std::string& context) {
  std::string message = db_ ? Utf8ToCp1252(sqlite3_errmsg(db_)) : sqlite3_errstr(rc);
  if (!context.empty()) message = context + ": " + message;
  throw EDatabaseError(message, db_ ? sqlite3_extended_errcode(db_) : rc);
}

void TSqliteConnection::Check(int rc, const std::string& context) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Fail(rc, context);
}

void TSqliteConnection::RunPlain(const char* sql) {
  Execute(sql);
}

sqlite3_stmt* TSqliteConnection::PrepareSingle(const std::string& sql) {
  if (!db_) throw EDatabaseError("Connection closed");
  RefuseNul(sql);
  std::string utf8 = Cp1252ToUtf8(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  Check(sqlite3_prepare_v2(db_, utf8.c_str(), static_cast<int>(utf8.size()) + 1, &raw, &tail));
  Statement stmt(raw);
  if (!OnlyBlanks(tail)) throw EDatabaseError("Only one statement may be run at a time");
  return stmt.release();
}

int64_t TSqliteConnection::Execute(const std::string& sql) {
  Statement stmt(PrepareSingle(sql));
  if (!stmt) return 0;  // only blanks or a comment
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  Check(rc);
  return sqlite3_changes64(db_);
}

TDbResult TSqliteConnection::Query(const std::string& sql) {
  Statement stmt(PrepareSingle(sql));
  TDbResult result;
  if (!stmt) return result;
  int n = sqlite3_column_count(stmt.get());
  std::vector<bool> isDateTime(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    result.columns.push_back(Utf8ToCp1252(name ? name : ""));
    const char* decl = sqlite3_column_decltype(stmt.get(), i);
    isDateTime[i] = decl && SameFieldName(decl, "DATETIME");
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::vector<TDbValue> row;
    row.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER:
          row.push_back(
              isDateTime[i]
                  ? TDbValue::FromDateTime(static_cast<double>(sqlite3_column_int64(stmt.get(), i)))
                  : TDbValue(static_cast<int64_t>(sqlite3_column_int64(stmt.get(), i))));
          break;
        case SQLITE_FLOAT:
          row.push_back(isDateTime[i] ? TDbValue::FromDateTime(sqlite3_column_double(stmt.get(), i))
                                      : TDbValue(sqlite3_column_double(stmt.get(), i)));
          break;
        case SQLITE_TEXT: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
          int len = sqlite3_column_bytes(stmt.get(), i);
          row.emplace_back(Utf8ToCp1252(std::string_view(p ? p : "", p ? len : 0)));
          break;
        }
        case SQLITE_BLOB: {
          auto p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), i));
          int len = sqlite3_column_bytes(stmt.get(), i);
          row.emplace_back(std::string(p ? p : "", p ? len : 0));
          break;
        }
        default:
          row.emplace_back();
      }
    }
    result.rows.push_back(std::move(row));
  }
  Check(rc);
  return result;
}

int64_t TSqliteConnection::LastInsertId() {
  if (!db_) throw EDatabaseError("Connection closed");
  return sqlite3_last_insert_rowid(db_);
}

void TSqliteConnection::BeginWork() {
  RunPlain("BEGIN IMMEDIATE");
}
void TSqliteConnection::CommitWork() {
  try {
    RunPlain("COMMIT");
  } catch (...) {
    // A refused commit (deferred constraint, full disk) may leave the transaction open;
    // nobody above knows of it any more, so it is undone here.
    if (db_ && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}
void TSqliteConnection::RollbackWork() {
  // SQLite may already have rolled back on its own (an I/O or full-disk error).
  if (db_ && sqlite3_get_autocommit(db_)) return;
  RunPlain("ROLLBACK");
}
void TSqliteConnection::SetSavepoint(const std::string& name) {
  Execute("SAVEPOINT " + name);
}
void TSqliteConnection::RollbackToSavepoint(const std::string& name) {
  Execute("ROLLBACK TO SAVEPOINT " + name);
}
void TSqliteConnection::ReleaseSavepoint(const std::string& name) {
  Execute("RELEASE SAVEPOINT " + name);
}

void TSqliteConnection::Attach(const std::string& fileName, const std::string& schema) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) CreatePrivateFile(fileName);
  Execute("ATTACH DATABASE " + Quote(fileName, '\'') + " AS " + Quote(schema, '"'));
  Execute("PRAGMA " + Quote(schema, '"') + ".journal_mode=WAL");
  // The same durability as the main file: without it every commit that writes a session
  // row waits for the disk.
  Execute("PRAGMA " + Quote(schema, '"') + ".synchronous=NORMAL");
}

void TSqliteConnection::Detach(const std::string& schema) {
  Execute("DETACH DATABASE " + Quote(schema, '"'));
}

std::string TSqliteConnection::AttachedFile(const std::string& schema) {
  TDbResult r = Query("PRAGMA database_list");
  int nameCol = r.ColumnIndex("name"), fileCol = r.ColumnIndex("file");
  for (const auto& row : r.rows)
    if (SameFieldName(row[nameCol].AsString(), schema)) return row[fileCol].AsString();
  return {};
}

bool TSqliteConnection::TableExists(const std::string& table, const std::string& schema) {
  TDbResult r =
      Query("SELECT name FROM " + Quote(schema, '"') +
            ".sqlite_master WHERE type='table' AND name=" + Quote(table, '\'') + " COLLATE NOCASE");
  return !r.rows.empty();
}

}  // namespace qw
