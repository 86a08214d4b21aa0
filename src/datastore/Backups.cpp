#include "datastore/Backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/MySqlTools.h"
#include "datastore/SqliteSnapshot.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/FileWrite.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "platform/ZipArchive.h"

namespace qw {

namespace {

constexpr const char* kSqlServerBackupFile = "QuaywiseComplete.bak";
constexpr const char* kMySqlDumpFile = "Data.sql";
constexpr const char* kDBNameFile = "DBName.txt";
// What a tool may print into a log line.
constexpr size_t kToolOutputLogged = 1000;

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii::EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// The names in a folder (no "." and ".."); empty when it cannot be read.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every image file below folder (symbolic links are not followed), with its name
// relative to base.
void AddImages(TZipWriter& zip, const std::string& folder, const std::string& entryPrefix) {
  for (const std::string& name : FolderNames(folder)) {
    std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      AddImages(zip, path, entryPrefix + name + "/");
    } else if (S_ISREG(st.st_mode) &&
               (EndsWithNoCase(name, ".jpg") || EndsWithNoCase(name, ".jpeg") ||
                EndsWithNoCase(name, ".bmp"))) {
      zip.AddFile(entryPrefix + name, path);
    }
  }
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The database folder's name inside the archive: relative to the data folder, so that
// unzipping there restores the files in place.
std::string EntryFolderOf(const std::string& databaseFolder, const std::string& dataFolder) {
  std::string folder = WithoutTrailingSlash(databaseFolder);
  std::string base = WithoutTrailingSlash(dataFolder) + "/";
  if (folder.size() > base.size() && folder.compare(0, base.size(), base) == 0)
    return folder.substr(base.size());
  return LastPathComponent(folder);
}

// The working folder for the time of one backup: made private, emptied of files before
// and after.
class TWorkFolder {
 public:
  explicit TWorkFolder(std::string path) : path_(std::move(path)) {
    CreateOneFolder(path_);
    // Copies of the database pass through it: only the owner may enter.
    if (::chmod(path_.c_str(), 0700) < 0) ThrowSystemError("chmod(" + path_ + ")");
    Empty();
  }
  ~TWorkFolder() { Empty(); }
  TWorkFolder(const TWorkFolder&) = delete;
  TWorkFolder& operator=(const TWorkFolder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  void Empty() noexcept {
    // Freeing the copies of a large database takes a while.
    ServerLockRelease unlocked;
    for (const std::string& name : FolderNames(path_)) {
      std::string path = File(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    }
  }
  std::string path_;
};

// "DBName.txt": one line, the database name.
void WriteDBNameFile(const TWorkFolder& work, const std::string& name) {
  std::string path = work.File(kDBNameFile);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) ThrowSystemError("open(" + path + ")");
  WriteAll(fd.Get(), name + "\r\n", path);
}

[[noreturn]] void FailLogged(const std::string& message) {
  LogQuietly("Backup error : " + message);
  throw EBackupFailed(message);
}

std::string ToolOutput(const ProcessResult& r) {
  std::string out = ascii::WithoutLineBreaks(r.output);
  if (out.size() > kToolOutputLogged) out.resize(kToolOutputLogged);
  return out;
}

// The database files that each kind puts into the archive (which must all be there).
using TDatabaseFiles = std::vector<std::string>;

// The copies of the embedded database's files, as they stand at one moment.
TDatabaseFiles CopyEmbeddedFiles(const TDatabaseSettings& s, bool complete, const TWorkFolder& work,
                                 TZipWriter& zip) {
  std::vector<std::string> names = {kEmbeddedMainFile};
  if (complete) names.push_back(kEmbeddedSessionsFile);
  std::vector<std::string> files;
  for (const std::string& name : names) files.push_back(s.AccessDataPathname + "/" + name);
  // Declared after the release, so that the snapshot's connection closes before the lock
  // is taken back.
  ServerLockRelease unlocked;
  std::unique_ptr<TSqliteSnapshot> snapshot;
  {
    // The server writes under ServerLock: here the two files agree with each other.
    ServerLockGuard lock(ServerLock());
    snapshot = std::make_unique<TSqliteSnapshot>(files);
  }
  std::string folder = EntryFolderOf(s.AccessDataPathname, GetDataFolder());
  TDatabaseFiles copies;
  for (size_t i = 0; i < names.size(); ++i) {
    copies.push_back(work.File(names[i]));
    snapshot->CopyTo(i, copies.back());
    zip.AddFile(folder + "/" + names[i], copies.back());
  }
  return copies;
}

TDatabaseFiles BackupSqlServer(TdmDBCommon& db, const TWorkFolder& work, TZipWriter& zip) {
  std::string name = db.Settings().NomeDBSqlServer;
  if (!ValidDatabaseName(name)) FailLogged("Invalid database name : " + name);
  std::string sql = SqlServerBackupStatement(name, work.File(kSqlServerBackupFile));
  {
    // BACKUP is refused inside a transaction: run on the connection as it stands.
    ServerLockGuard lock(ServerLock());
    try {
      db.Connection().Execute(sql);
    } catch (const std::exception& e) {
      AppendCrashContext("\r\n" + sql);
      std::string message = ExceptionClassName(e) + ":" + e.what();
      LogQuietly("ExecSql error : " + sql + "- " + message);
      throw EBackupFailed(message);
    }
  }
  WriteDBNameFile(work, name);
  zip.AddFile(kSqlServerBackupFile, work.File(kSqlServerBackupFile));
  zip.AddFile(kDBNameFile, work.File(kDBNameFile));
  return {work.File(kSqlServerBackupFile), work.File(kDBNameFile)};
}

TDatabaseFiles BackupMySql(TdmDBCommon& db, bool complete, const TWorkFolder& work,
                           TZipWriter& zip) {
  TDatabaseSettings s = db.Settings();
  if (!ValidDatabaseName(s.NomeDBMySql)) FailLogged("Invalid database name : " + s.NomeDBMySql);
  for (const char* sql : {"FLUSH TABLE", "FLUSH lOGS"}) {
    try {
      db.ExecSQL(sql);
    } catch (const std::exception& e) {
      throw EBackupFailed(e.what());  // logged by ExecSQL
    }
  }
  ProcessOptions options;
  options.timeout = std::chrono::seconds(std::max<int32_t>(1, s.ToolTimeoutSeconds));
  ProcessResult r;
  {
    ServerLockRelease unlocked;
    r = RunMySqlTool(work.Path(), s,
                     MySqlDumpCommand(MySqlToolPath("mysqldump"), s.NomeDBMySql, complete,
                                      work.File(kMySqlDumpFile)),
                     options);
  }
  if (!r.started) FailLogged("mysqldump could not be started : " + r.error);
  if (r.timedOut)
    FailLogged("mysqldump did not end within " + std::to_string(s.ToolTimeoutSeconds) +
               " s and was stopped");
  if (!r.exited || r.exitCode != 0)
    FailLogged("mysqldump ended with exit code " + std::to_string(r.exitCode) + " : " +
               ToolOutput(r));
  WriteDBNameFile(work, s.NomeDBMySql);
  zip.AddFile(kDBNameFile, work.File(kDBNameFile));
  zip.AddFile(kMySqlDumpFile, work.File(kMySqlDumpFile));
  return {work.File(kDBNameFile), work.File(kMySqlDumpFile)};
}

// Step 5 of both operations: write, and say how it went.
bool WriteArchive(TZipWriter& zip, const std::vector<std::string>& required,
                  bool* empty = nullptr) {
  for (const std::string& file : required) {
    if (IsRegularFile(file)) continue;
    LogQuietly(DataStoreText(16) + " " + zip.ArchivePath() + ". " + DataStoreText(17) + ".");
    LogQuietly("Backup error : " + file + " is missing; no archive was written", kLogNotice);
    return false;
  }
  TZipResult result;
  {
    ServerLockRelease unlocked;
    result = zip.Write();
  }
  switch (result.status) {
    case TZipResult::Status::Written:
      return true;
    case TZipResult::Status::Empty:
      if (empty) *empty = true;
      return false;
    case TZipResult::Status::Failed:
      break;
  }
  LogQuietly(DataStoreText(16) + " " + zip.ArchivePath() + ". " + DataStoreText(17) + ".");
  LogQuietly("Zip error : " + result.error, kLogNotice);
  return false;
}

// Two backups at once would share the working folder.
std::mutex& BackupRunning() {
  static std::mutex running;
  return running;
}

}  // namespace

std::string GetBackupWorkFolder() {
  return GetDataFolder() + "/Temp";
}

std::string SqlServerBackupStatement(const std::string& database, const std::string& bakFile) {
  TSqlDialect d(kDbSqlServer);
  return "BACKUP DATABASE " + d.QuoteSQLName(database) + " TO DISK = " + d.QuotedStr(bakFile);
}

std::vector<std::string> MySqlDumpCommand(const std::string& tool, const std::string& database,
                                          bool complete, const std::string& resultFile) {
  std::vector<std::string> argv = {tool, "--single-transaction", "--result-file=" + resultFile};
  if (!complete) argv.push_back("--ignore-table=" + database + ".Sessions");
  // "--" ends the options: the name is never read as one.
  argv.push_back("--");
  argv.push_back(database);
  return argv;
}

bool CreaBackupFileZip(TdmDBCommon& db, const std::string& fileName, bool complete,
                       bool includeImages) {
  TDatabaseSettings s = db.Settings();
  if (s.DBType == kDbSqlServer && !complete) return false;
  std::unique_lock<std::mutex> alone(BackupRunning(), std::try_to_lock);
  if (!alone.owns_lock()) FailLogged("another backup is running");

  TZipWriter zip(fileName);
  std::string dataFolder = GetDataFolder();
  if (complete && includeImages)
    AddImages(zip, GetImagesFolder(), EntryFolderOf(GetImagesFolder(), dataFolder) + "/");
  std::unique_ptr<TWorkFolder> work;
  try {
    work = std::make_unique<TWorkFolder>(GetBackupWorkFolder());
  } catch (const std::exception& e) {
    FailLogged(e.what());
  }
  TDatabaseFiles databaseFiles;
  try {
    switch (s.DBType) {
      case kDbSqlServer:
        databaseFiles = BackupSqlServer(db, *work, zip);
        break;
      case kDbMySql:
        databaseFiles = BackupMySql(db, complete, *work, zip);
        break;
      default:
        databaseFiles = CopyEmbeddedFiles(s, complete, *work, zip);
        break;
    }
  } catch (const EBackupFailed&) {
    throw;
  } catch (const std::exception& e) {
    FailLogged(ExceptionClassName(e) + ":" + e.what());
  }
  return WriteArchive(zip, databaseFiles);
}

bool CreaBackupImmagini(const std::string& fileName, bool* noImages) {
  if (noImages) *noImages = false;
  TZipWriter zip(fileName);
  AddImages(zip, GetImagesFolder(), "");
  return WriteArchive(zip, {}, noImages);
}

void DeleteOldBackups(const std::string& folder, int32_t fileAgeDays, TDateTime today) {
  TDateTime limit = today - fileAgeDays;
  for (const std::string& name : FolderNames(folder)) {
    std::string path = folder + "/" + name;
    if (!EndsWithNoCase(name, ".zip") || !IsRegularFile(path)) continue;
    TDateTime date;
    try {
      date = BackupFileDate(name);
    } catch (const std::exception&) {
      LogQuietly("DeleteOldBackups : " + path + " has no date in its name and is kept", kLogNotice);
      continue;
    }
    if (limit >= date && ::unlink(path.c_str()) < 0)
      LogQuietly("DeleteOldBackups : unlink(" + path + "): " + std::strerror(errno));
  }
}

}  // namespace qw
