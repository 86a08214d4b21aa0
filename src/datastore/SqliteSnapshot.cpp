#include "datastore/SqliteSnapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "datastore/DbValue.h"
#include "datastore/TextCodec.h"

namespace qw {

namespace {

// Pages copied per step: 4 MB of 4 KB pages, so that a step of a large file stays short.
constexpr int kPagesPerStep = 1024;
// A busy file is tried again this often before the copy gives up (5 ms apart).
constexpr int kBusyRetries = 2000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

std::string Message(sqlite3* db, int rc) {
  return Utf8ToCp1252(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Runs one statement to its end (its rows, if any, read and dropped).
int Run(sqlite3* db, const std::string& sql, const std::string& boundText = {}) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return rc;
  if (!boundText.empty())
    sqlite3_bind_text(raw, 1, boundText.c_str(), static_cast<int>(boundText.size()),
                      SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool Busy(int rc) {
  return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

}  // namespace

TSqliteSnapshot::TSqliteSnapshot(const std::vector<std::string>& files) : files_(files) {
  for (const std::string& file : files_) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw EDatabaseError("Database file not found: " + file, SQLITE_CANTOPEN);
  }
  if (files_.empty()) throw EDatabaseError("No database file to copy");
  int rc = sqlite3_open_v2(files_[0].c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) Fail(files_[0]);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  for (size_t i = 1; i < files_.size(); ++i)
    if (Run(db_, "ATTACH DATABASE ?1 AS " + SchemaOf(i), files_[i]) != SQLITE_OK) Fail(files_[i]);
  // A read of every file opens the transaction on each of them at once.
  if (Run(db_, "BEGIN") != SQLITE_OK) Fail(files_[0]);
  for (size_t i = 0; i < files_.size(); ++i)
    if (Run(db_, "SELECT count(*) FROM " + SchemaOf(i) + ".sqlite_master") != SQLITE_OK)
      Fail(files_[i]);
}

TSqliteSnapshot::~TSqliteSnapshot() {
  if (!db_) return;
  Run(db_, "ROLLBACK");
  sqlite3_close(db_);
}

std::string TSqliteSnapshot::SchemaOf(size_t index) const {
  return index == 0 ? "main" : "copy" + std::to_string(index);
}

void TSqliteSnapshot::Fail(const std::string& what) {
  std::string message = what + ": " + Message(db_, SQLITE_ERROR);
  int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_ERROR;
  sqlite3_close(db_);
  db_ = nullptr;
  throw EDatabaseError(message, code);
}

void TSqliteSnapshot::CopyTo(size_t index, const std::string& target) {
  // Made here with its mode, so that SQLite (and its journal, which takes the file's
  // mode) never makes it readable by others.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw EDatabaseError("Unable to create " + target, SQLITE_CANTOPEN);
  ::close(fd);
  std::string failure;
  int code = SQLITE_OK;
  {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection destination(raw);
    if (rc != SQLITE_OK) {
      failure = Message(raw, rc);
      code = rc;
    } else {
      // The copy is read back at once and archived: a crash loses it anyway.
      Run(raw, "PRAGMA journal_mode=OFF");
      Run(raw, "PRAGMA synchronous=OFF");
      sqlite3_backup* backup = sqlite3_backup_init(raw, "main", db_, SchemaOf(index).c_str());
      if (!backup) {
        failure = Message(raw, SQLITE_ERROR);
        code = sqlite3_extended_errcode(raw);
      } else {
        int retries = 0;
        do {
          rc = sqlite3_backup_step(backup, kPagesPerStep);
          if (Busy(rc) && ++retries < kBusyRetries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (rc == SQLITE_OK || (Busy(rc) && retries < kBusyRetries));
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
          code = sqlite3_extended_errcode(raw);
          failure = Message(raw, rc);
          if (code == SQLITE_OK) {
            code = rc;
            failure = sqlite3_errstr(rc);
          }
        }
      }
    }
  }
  if (failure.empty()) return;
  ::unlink(target.c_str());
  throw EDatabaseError("Copy of " + files_[index] + " failed: " + failure, code);
}

}  // namespace qw
