// A complete backup of the embedded database (QW_BACKUP_BENCH_MB, 200 MB by default, and
// its sessions file) against what a shop's administrator would do by hand in the same run:
// `sqlite3 .backup` of both live files, then `zip` of the copies. Prints the ratio (goal: at
// most 1.5) and the longest wait of another thread for ServerLock while the backup runs (goal: at
// most 50 ms), the backup being started under ServerLock as the scheduled task starts it.
//
//   bench_BackupBench            (sqlite3 and zip from scripts/deps.sh --bench)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchCustomers.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/Backups.h"
#include "datastore/dmDBCommon.h"
#include "platform/Process.h"

using namespace qw;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

double Since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

bool Run(const std::vector<std::string>& argv, const std::string& folder = {}) {
  ProcessOptions options;
  options.timeout = std::chrono::minutes(30);
  options.workingDirectory = folder;
  ProcessResult r = RunProcess(argv, options);
  if (r.exited && r.exitCode == 0) return true;
  std::fprintf(stderr, "%s failed: %s%s\n", argv[0].c_str(), r.error.c_str(), r.output.c_str());
  return false;
}

// Customers with notes of random hexadecimal text (half of it deflates away) and a session
// each, until the main file holds about megabytes.
void Fill(TdmDBCommon& db, int megabytes) {
  const int perRound = 10000;  // about 25 MB a round
  const std::string main = db.Settings().AccessDataPathname + "/" + kEmbeddedMainFile;
  for (int round = 0;; ++round) {
    TDbTransaction tx(db.Connection());
    db.Connection().Execute(
        "INSERT INTO Users (Login, Name, Note, Balance, NavigationMode, UserType) "
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(perRound) + ") SELECT 'r" + std::to_string(round) +
        "_' || x, 'Customer ' || x, hex(randomblob(1200)), x % 50, 1, 0 FROM n");
    db.Connection().Execute(
        "INSERT INTO Sessions (IDUser, StartDate, OpenedSession, Cost, Log) "
        "SELECT IDUser, 46000 + IDUser % 300, 0, 1.5, hex(randomblob(100)) FROM Users WHERE "
        "Login LIKE 'r" +
        std::to_string(round) + "\\_%' ESCAPE '\\'");
    tx.Commit();
    db.Connection().Query("PRAGMA wal_checkpoint(TRUNCATE)");
    struct stat st {};
    ::stat(main.c_str(), &st);
    if (st.st_size >= static_cast<off_t>(megabytes) * 1024 * 1024) return;
  }
}

// The longest wait for ServerLock seen by a thread that takes it every millisecond.
class LockWatch {
 public:
  LockWatch()
      : thread_([this] {
          while (!stop_) {
            auto start = Steady::now();
            { std::lock_guard<std::recursive_mutex> lock(ServerLock()); }
            longest_ = std::max(longest_.load(), Since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~LockWatch() {
    stop_ = true;
    thread_.join();
  }
  double Longest() const { return longest_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  for (const char* tool : {"sqlite3", "zip"})
    if (!FindExecutable(tool)) {
      std::printf("skipped: %s is not installed (scripts/deps.sh --bench)\n", tool);
      return 0;
    }
  const char* mb = std::getenv("QW_BACKUP_BENCH_MB");
  const int megabytes = mb ? std::atoi(mb) : 200;
  const std::string data = bench::PrepareDataFolder("qw-backup-bench");
  TDatabaseSettings s;
  s.AccessDataPathname = data + "/" + kAccessDBFolderName;
  fs::create_directories(s.AccessDataPathname);
  TdmDBCommon db(s);
  if (!db.InitDBForServer()) return 1;
  Fill(db, megabytes);
  const std::string main = s.AccessDataPathname + "/" + kEmbeddedMainFile;
  const std::string sessions = s.AccessDataPathname + "/" + kEmbeddedSessionsFile;
  std::printf("database: %.0f MB, sessions %.0f MB\n", fs::file_size(main) / 1048576.0,
              fs::file_size(sessions) / 1048576.0);

  const std::string out = data + "/bench-out";
  fs::create_directories(out);
  std::vector<double> ours, reference, copies, zips, holds;
  for (int run = 0; run < 3; ++run) {
    for (const char* f : {"/ref.db", "/ref-sessions.db", "/ref.zip"}) fs::remove(out + f);
    auto start = Steady::now();
    if (!Run({"sqlite3", main, ".backup '" + out + "/ref.db'"}) ||
        !Run({"sqlite3", sessions, ".backup '" + out + "/ref-sessions.db'"}))
      return 1;
    copies.push_back(Since(start));
    auto zipStart = Steady::now();
    if (!Run({"zip", "-q", "ref.zip", "ref.db", "ref-sessions.db"}, out)) return 1;
    zips.push_back(Since(zipStart));
    reference.push_back(Since(start));

    const std::string archive = out + "/ours" + std::to_string(run) + ".zip";
    LockWatch watch;
    start = Steady::now();
    bool written = false;
    {
      ServerLockGuard lock(ServerLock());
      written = CreaBackupFileZip(db, archive, true, false);
    }
    ours.push_back(Since(start));
    holds.push_back(watch.Longest());
    if (!written) {
      std::fprintf(stderr, "the backup failed: see %s/ServerErrors.txt\n", data.c_str());
      return 1;
    }
    std::printf(
        "run %d: ours %.2f s (%.0f MB), reference %.2f s (.backup %.2f s + zip %.2f s, "
        "%.0f MB), longest ServerLock wait %.1f ms\n",
        run + 1, ours.back(), fs::file_size(archive) / 1048576.0, reference.back(), copies.back(),
        zips.back(), fs::file_size(out + "/ref.zip") / 1048576.0, holds.back() * 1000);
    fs::remove(archive);
  }
  std::printf(
      "median: ours %.2f s, reference %.2f s, ratio %.2f (goal <= 1.5); longest "
      "ServerLock wait %.1f ms (goal <= 50)\n",
      Median(ours), Median(reference), Median(ours) / Median(reference),
      *std::max_element(holds.begin(), holds.end()) * 1000);
  fs::remove_all(fs::path(data).parent_path().parent_path());
  return 0;
}
