#include "datastore/SqliteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "datastore/TextCodec.h"

namespace qw {

namespace {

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

// Resets a kept statement and clears its values when a run ends, however it ends, so that
// it holds no lock, no value and no error into its next run.
class RunGuard {
 public:
  explicit RunGuard(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~RunGuard() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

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
    Execute("PRAGMA synchronous=NORMAL");
    // In place of SQLite's own checkpoint at the commit that fills the log.
    checkpointer_ = std::make_unique<TWalCheckpointer>();
    sqlite3_wal_hook(db_, &TSqliteConnection::OnWalCommit, this);
  } catch (...) {
    statements_.Clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

TSqliteConnection::~TSqliteConnection() {
  Close();
}

void TSqliteConnection::Finalizer::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

int TSqliteConnection::OnWalCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* connection = static_cast<TSqliteConnection*>(self);
  const char* file = sqlite3_db_filename(db, schema);
  if (connection->checkpointer_ && connection->checkpointer_->Committed(file ? file : "", pages))
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void TSqliteConnection::Close() {
  if (!db_) return;
  // Its checkpoint under way ends first: the last connection to close checkpoints the rest.
  checkpointer_.reset();
  statements_.Clear();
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
  Execute(sql, TDbParams());
}

TSqliteConnection::Statement TSqliteConnection::PrepareSingle(const std::string& sql,
                                                              bool persistent) {
  if (!db_) throw EDatabaseError("Connection closed");
  RefuseNul(sql);
  std::string utf8 = Cp1252ToUtf8(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  Check(sqlite3_prepare_v3(db_, utf8.c_str(), static_cast<int>(utf8.size()) + 1,
                           persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail));
  Statement stmt(raw);
  if (!OnlyBlanks(tail)) throw EDatabaseError("Only one statement may be run at a time");
  return stmt;
}

sqlite3_stmt* TSqliteConnection::Prepared(const std::string& sql) {
  if (!db_) throw EDatabaseError("Connection closed");
  if (Statement* kept = statements_.Find(sql)) return kept->get();
  Statement stmt = PrepareSingle(sql, true);
  if (!stmt) return nullptr;
  return statements_.Add(sql, std::move(stmt)).get();
}

int64_t TSqliteConnection::StepToEnd(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  Check(rc);
  return sqlite3_changes64(db_);
}

TDbResult TSqliteConnection::ReadRows(sqlite3_stmt* stmt) {
  // The columns are read after the first step: a statement that SQLite prepared again
  // there (the schema changed) may have others than before it.
  int rc = sqlite3_step(stmt);
  TDbResult result;
  int n = sqlite3_column_count(stmt);
  std::vector<bool> isDateTime(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    result.columns.push_back(Utf8ToCp1252(name ? name : ""));
    const char* decl = sqlite3_column_decltype(stmt, i);
    isDateTime[i] = decl && SameFieldName(decl, "DATETIME");
  }
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
    std::vector<TDbValue> row;
    row.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          row.push_back(
              isDateTime[i]
                  ? TDbValue::FromDateTime(static_cast<double>(sqlite3_column_int64(stmt, i)))
                  : TDbValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i))));
          break;
        case SQLITE_FLOAT:
          row.push_back(isDateTime[i] ? TDbValue::FromDateTime(sqlite3_column_double(stmt, i))
                                      : TDbValue(sqlite3_column_double(stmt, i)));
          break;
        case SQLITE_TEXT: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          int len = sqlite3_column_bytes(stmt, i);
          row.emplace_back(Utf8ToCp1252(std::string_view(p ? p : "", p ? len : 0)));
          break;
        }
        case SQLITE_BLOB: {
          auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          int len = sqlite3_column_bytes(stmt, i);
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

int64_t TSqliteConnection::Execute(const std::string& sql) {
  if (ChangesSchema(sql)) ForgetStatements();
  Statement stmt = PrepareSingle(sql, false);
  if (!stmt) return 0;  // only blanks or a comment
  return StepToEnd(stmt.get());
}

TDbResult TSqliteConnection::Query(const std::string& sql) {
  Statement stmt = PrepareSingle(sql, false);
  if (!stmt) return TDbResult();
  return ReadRows(stmt.get());
}

namespace {

// Binds the values; texts holds their UTF-8 forms until the run has ended (bound without
// a copy).
void BindAll(sqlite3_stmt* stmt, const TDbParams& params, std::vector<std::string>& texts,
             sqlite3* db) {
  const int places = sqlite3_bind_parameter_count(stmt);
  if (places != static_cast<int>(params.size()))
    throw EDatabaseError("The statement has " + std::to_string(places) + " places for values, " +
                         std::to_string(params.size()) + " given");
  texts.reserve(params.size());
  for (int i = 1; i <= places; ++i) {
    const TDbParam& p = params[static_cast<size_t>(i - 1)];
    int rc = SQLITE_OK;
    switch (p.GetKind()) {
      case TDbParam::Kind::Null:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case TDbParam::Kind::Integer:
        rc = sqlite3_bind_int64(stmt, i, p.AsInteger());
        break;
      case TDbParam::Kind::Float:
        rc = sqlite3_bind_double(stmt, i, p.BoundFloat());
        break;
      case TDbParam::Kind::Money:
        // The double nearest to the four-decimal amount, as its literal would read.
        rc = sqlite3_bind_double(stmt, i, p.AsMoney().ToDouble());
        break;
      case TDbParam::Kind::Date:
      case TDbParam::Kind::DateTime:
        rc = sqlite3_bind_double(stmt, i, p.StoredDateTime());
        break;
      case TDbParam::Kind::Text: {
        const std::string& utf8 = texts.emplace_back(Cp1252ToUtf8(p.BoundText()));
        rc = sqlite3_bind_text64(stmt, i, utf8.data(), utf8.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK)
      throw EDatabaseError(
          "Binding value " + std::to_string(i) + ": " + Utf8ToCp1252(sqlite3_errmsg(db)),
          sqlite3_extended_errcode(db));
  }
}

}  // namespace

int64_t TSqliteConnection::Execute(const std::string& sql, const TDbParams& params) {
  if (ChangesSchema(sql)) ForgetStatements();
  sqlite3_stmt* stmt = Prepared(sql);
  if (!stmt) {
    if (!params.empty()) throw EDatabaseError("The statement has no places for values");
    return 0;
  }
  std::vector<std::string> texts;
  RunGuard guard(stmt);
  BindAll(stmt, params, texts, db_);
  return StepToEnd(stmt);
}

TDbResult TSqliteConnection::Query(const std::string& sql, const TDbParams& params) {
  sqlite3_stmt* stmt = Prepared(sql);
  if (!stmt) {
    if (!params.empty()) throw EDatabaseError("The statement has no places for values");
    return TDbResult();
  }
  std::vector<std::string> texts;
  RunGuard guard(stmt);
  BindAll(stmt, params, texts, db_);
  return ReadRows(stmt);
}

void TSqliteConnection::ForgetStatements() {
  statements_.Clear();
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
// Savepoint names are the few of the nesting depth: kept like the other constant texts.
void TSqliteConnection::SetSavepoint(const std::string& name) {
  Execute("SAVEPOINT " + name, TDbParams());
}
void TSqliteConnection::RollbackToSavepoint(const std::string& name) {
  Execute("ROLLBACK TO SAVEPOINT " + name, TDbParams());
}
void TSqliteConnection::ReleaseSavepoint(const std::string& name) {
  Execute("RELEASE SAVEPOINT " + name, TDbParams());
}

void TSqliteConnection::Attach(const std::string& fileName, const std::string& schema) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) CreatePrivateFile(fileName);
  // Like every schema change, the attachment lets the kept statements go (ChangesSchema):
  // they name tables that may now resolve elsewhere.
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
