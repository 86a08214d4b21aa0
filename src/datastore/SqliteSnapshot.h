#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace qw {

// The embedded database's files as they stood at one moment, copied through SQLite's
// online backup. A live file alone is no copy: commits still in its write-ahead log are
// missing from it, and a copy taken while a checkpoint writes is torn.
//
// The constructor opens the files on a connection of its own (the first as main, the
// others attached) and starts one read transaction over all of them: the copies show
// the files as they were then, whatever other connections commit meanwhile (the write-
// ahead log keeps those apart). The caller holds ServerLock, under which the server's writes
// happen, and the files agree with each other; the copying needs no lock.
//
// Raises EDatabaseError when a file is missing or is no database, or a copy fails
// (a full disk, a target that exists).
class TSqliteSnapshot {
 public:
  explicit TSqliteSnapshot(const std::vector<std::string>& files);
  ~TSqliteSnapshot();
  TSqliteSnapshot(const TSqliteSnapshot&) = delete;
  TSqliteSnapshot& operator=(const TSqliteSnapshot&) = delete;

  // Copies file number index (in the constructor's order) into target, a new file made
  // with mode 0600. A failed copy leaves no target behind.
  void CopyTo(size_t index, const std::string& target);

 private:
  std::string SchemaOf(size_t index) const;
  [[noreturn]] void Fail(const std::string& what);

  std::vector<std::string> files_;
  sqlite3* db_ = nullptr;
};

}  // namespace qw
