#include "datastore/WalCheckpointer.h"

#include <sqlite3.h>

#include <vector>

namespace qw {

TWalCheckpointer::~TWalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TWalCheckpointer::Committed(const std::string& file, int pages) {
  if (file.empty()) return false;  // a memory or temporary database has no log
  if (pages >= kBehindPages) return true;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    if (pages < kPages) {
      // Started over since (or never this long): the next checkpoint at kPages again.
      if (auto it = logs_.find(file); it != logs_.end()) it->second.requestedAt = 0;
      return false;
    }
    TLog& log = logs_[file];
    if (log.busy || pages - log.requestedAt < kStepPages) return false;
    log.requestedAt = pages;
    log.busy = true;
    due_.insert(file);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
  return false;
}

uint64_t TWalCheckpointer::Checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

void TWalCheckpointer::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !due_.empty(); });
    if (stop_) return;
    std::vector<std::string> files(due_.begin(), due_.end());
    due_.clear();
    lock.unlock();
    std::vector<bool> done;
    for (const std::string& file : files) done.push_back(Checkpoint(file));
    lock.lock();
    for (size_t i = 0; i < files.size(); ++i) {
      logs_[files[i]].busy = false;
      if (done[i]) ++checkpoints_;
    }
  }
}

bool TWalCheckpointer::Checkpoint(const std::string& file) {
  // A connection per checkpoint: cheap beside the checkpoint, and never left pointing at a
  // file that was replaced meanwhile (a restore, a new sessions file).
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The connection learns that the file is in WAL mode by its first read.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // A failure (busy with another checkpoint, a file gone) waits for the next commit's report.
  sqlite3_close_v2(db);
  return rc == SQLITE_OK;
}

}  // namespace qw
