#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qw {

// Checkpoints the write-ahead logs of one SQLite connection's files on a thread of its
// own, so that copying the log back into a file and syncing both happen outside the
// committing thread (which holds ServerLock while it commits). The connection reports each
// commit (its WAL hook calls Committed); once a file's log holds kPages pages, the worker
// checkpoints it through a connection of its own, passively (the writer goes on appending
// meanwhile), and again each time the log has grown by kStepPages since. The writer starts
// the log over at the first transaction that finds it all copied, which needs a pause
// between its transactions as long as a checkpoint; under writes without such a pause the
// log reaches kBehindPages, and Committed then tells the committing thread to checkpoint
// itself (as SQLite does by default at every kPages), which starts the log over.
//
// Thread-safe. The worker starts with the first checkpoint it is asked for; the destructor
// waits for the checkpoint under way and ends it.
class TWalCheckpointer {
 public:
  static constexpr int kPages = 1000;
  static constexpr int kStepPages = kPages / 4;
  static constexpr int kBehindPages = 8 * kPages;

  TWalCheckpointer() = default;
  ~TWalCheckpointer();
  TWalCheckpointer(const TWalCheckpointer&) = delete;
  TWalCheckpointer& operator=(const TWalCheckpointer&) = delete;

  // The log of file holds pages pages after a commit. True when the caller should
  // checkpoint it itself.
  bool Committed(const std::string& file, int pages);
  // Checkpoints the worker has run to their end.
  uint64_t Checkpoints() const;

 private:
  void Run();
  // A passive checkpoint of file through a connection opened for it; false on failure.
  static bool Checkpoint(const std::string& file);

  struct TLog {
    int requestedAt = 0;  // the log's pages when its last checkpoint was asked for
    bool busy = false;    // asked for and not yet over
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, TLog> logs_;
  std::set<std::string> due_;
  bool stop_ = false;
  uint64_t checkpoints_ = 0;
  std::thread thread_;
};

}  // namespace qw
