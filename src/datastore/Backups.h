#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace qw {

class TdmDBCommon;

// Backup archives of the database and of the customers' images (zip files).
//
// What an archive holds, by database kind (names inside the archive):
//   embedded    the database folder's name relative to the data folder (its last
//               component when it lies elsewhere) + "/TorvanelleQuaywise4.db", and in a
//               complete backup + "/Sessions.db": copies of the live files made by
//               SQLite's online backup, so that unzipping into the data folder restores
//               them;
//   SQL Server  "QuaywiseComplete.bak" (the server's BACKUP) and "DBName.txt";
//   MySQL       "DBName.txt" and "Data.sql" (mysqldump --single-transaction; without
//               table Sessions in a partial backup).
// A complete backup with images holds the images first: every "*.jpg", "*.jpeg" and
// "*.bmp" (any case) below the images folder, named relative to the data folder.
//
// The database files are made in the working folder (data folder/Temp, mode 0700), which
// is emptied before and after. Archives are written whole or not at all (TZipWriter).
//
// Locks: the caller holds ServerLock or not, with no transaction open on the module's
// connection. The copies, the dump and the archive are made with ServerLock let go
// (ServerLockRelease), so other engines go on meanwhile (the caller re-reads what it
// needs afterwards); it is held only to take the embedded database's snapshot and to run
// statements. One backup at a time: a second one while another runs fails.

// A failure before the archive (the copy of the database, the dump, a statement, the
// working folder); it has been logged at level 0 when it is raised.
class EBackupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// data folder/Temp.
std::string GetBackupWorkFolder();

// Makes the database backup archive fileName (CreaBackupFileZip); true when it was
// written. False with nothing written and no log line for a partial backup on SQL
// Server; false and a level-0 line (the text of Translate(16), the archive's name,
// Translate(17)) when the archive could not be written or a database file it must hold
// is missing. Raises EBackupFailed for a failure before the archive. The MySQL tools
// run at most the database settings' ToolTimeoutSeconds.
bool CreaBackupFileZip(TdmDBCommon& db, const std::string& fileName, bool complete,
                       bool includeImages);
// Makes the images archive fileName from the images folder, names relative to it
// (CreaBackupImmagini). True when written; false without a log line when there is no
// image (noImages, when given, set then), with the line of CreaBackupFileZip when it
// could not be written.
bool CreaBackupImmagini(const std::string& fileName, bool* noImages = nullptr);

// Deletes the backup archives of folder that are fileAgeDays or more days older than
// today (whose date, as their name gives it, is on or before today - fileAgeDays): the
// regular files whose name ends ".zip" in any case. A name without a date is kept and
// logged at level 1; a file that cannot be deleted is logged at level 0; neither stops
// the others. A folder that cannot be read is left alone.
void DeleteOldBackups(const std::string& folder, int32_t fileAgeDays, TDateTime today);

// The statement and arguments of the server kinds, as they are run.
// "BACKUP DATABASE [name] TO DISK = '<bakFile>'".
std::string SqlServerBackupStatement(const std::string& database, const std::string& bakFile);
// The mysqldump command without its connection arguments (RunMySqlTool adds them).
std::vector<std::string> MySqlDumpCommand(const std::string& tool, const std::string& database,
                                          bool complete, const std::string& resultFile);

}  // namespace qw
