#include "datastore/Takeover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr const char* kMarkerFile = "converted.txt";

bool IsReadableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A failure that has been logged.
class ETakeoverFailed : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

[[noreturn]] void Fail(const std::string& message) {
  LogQuietly("Takeover error : " + message);
  throw ETakeoverFailed(message);
}

std::unique_ptr<TDbConnection> OpenQuietly(const TServerOpener& open, int kind) {
  try {
    return open(kind);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Literal(int kind, const std::string& text) {
  return TSqlDialect(kind).QuotedStr(text);
}

bool SchemaExists(TDbConnection& c, const std::string& name) {
  return !c.Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                  Literal(kDbMySql, name))
              .rows.empty();
}

std::vector<std::string> BaseTables(TDbConnection& c, const std::string& schema) {
  TDbResult r = c.Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND "
      "TABLE_SCHEMA = " +
      Literal(kDbMySql, schema) + " ORDER BY TABLE_NAME");
  std::vector<std::string> tables;
  for (const auto& row : r.rows) tables.push_back(row[0].AsString());
  return tables;
}

// converted.txt in the converted database's folder, which bears the database's name as
// written or, on a server with lower_case_table_names, in lower case. Empty: none.
std::string FindMarker(std::string dataDir, const std::string& converted) {
  while (dataDir.size() > 1 && dataDir.back() == '/') dataDir.pop_back();
  for (const std::string& folder : {converted, ascii::LowerCase(converted)}) {
    std::string marker = dataDir + "/" + folder + "/" + kMarkerFile;
    if (IsReadableFile(marker)) return marker;
  }
  return {};
}

void LogWaiting(const std::string& converted, const std::string& live) {
  LogQuietly("The converted database " + converted + " of the previous version is waiting, but " +
                 live + " exists: both are left as they are",
             kLogNotice);
}

bool TakeOverMySql(TdmDBCommon& db, const TTakeoverNames& names, const TServerOpener& open) {
  const TDatabaseSettings& s = db.Settings();
  if (!ascii::EqualsIgnoreCase(s.NomeDBMySql, names.live) ||
      !IsThisComputer(s.ServerNameMySql))  // its data folder is ours to read
    return false;
  std::unique_ptr<TDbConnection> c = OpenQuietly(open, kDbMySql);
  if (!c) return false;
  TDbResult dir = c->Query("SELECT @@datadir");
  if (dir.rows.empty()) return false;
  std::string marker = FindMarker(dir.rows[0][0].AsString(), names.converted);
  if (marker.empty()) return false;
  if (SchemaExists(*c, names.live)) {
    LogWaiting(names.converted, names.live);
    return false;
  }
  std::vector<std::string> tables = BaseTables(*c, names.converted);
  if (tables.empty()) Fail(marker + " is there, but " + names.converted + " has no tables");
  TSqlDialect d(kDbMySql);
  std::string rename;
  for (const std::string& t : tables)
    rename += std::string(rename.empty() ? "RENAME TABLE " : ", ") +
              d.QuoteSQLName(names.converted) + "." + d.QuoteSQLName(t) + " TO " +
              d.QuoteSQLName(names.live) + "." + d.QuoteSQLName(t);
  bool created = false;
  try {
    // As the creation script makes it.
    c->Execute("CREATE DATABASE " + d.QuoteSQLName(names.live) +
               " DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    created = true;
    // One statement: the tables move together or not at all.
    c->Execute(rename);
  } catch (const std::exception& e) {
    // Only the database made here, and only while it is still empty.
    try {
      if (created && BaseTables(*c, names.live).empty())
        c->Execute("DROP DATABASE " + d.QuoteSQLName(names.live));
    } catch (const std::exception&) {
    }
    Fail("the tables of " + names.converted + " could not be moved to " + names.live + " : " +
         e.what());
  }
  if (::unlink(marker.c_str()) < 0)
    LogQuietly("Takeover error : unlink(" + marker + "): " + std::strerror(errno));
  LogQuietly("The converted database " + names.converted + " was taken over as " + names.live,
             kLogNotice);
  return true;
}

bool TakeOverSqlServer(TdmDBCommon& db, const TTakeoverNames& names, const TServerOpener& open) {
  if (!ascii::EqualsIgnoreCase(db.Settings().NomeDBSqlServer, names.live)) return false;
  std::unique_ptr<TDbConnection> c = OpenQuietly(open, kDbSqlServer);
  if (!c) return false;
  std::string converted = names.converted + "Conv";
  TDbResult found =
      c->Query("SELECT name FROM sys.databases WHERE name IN (" + Literal(kDbSqlServer, converted) +
               ", " + Literal(kDbSqlServer, names.live) + ")");
  bool hasConverted = false, hasLive = false;
  for (const auto& row : found.rows) {
    hasConverted |= ascii::EqualsIgnoreCase(row[0].AsString(), converted);
    hasLive |= ascii::EqualsIgnoreCase(row[0].AsString(), names.live);
  }
  if (!hasConverted) return false;
  if (hasLive) {
    LogWaiting(converted, names.live);
    return false;
  }
  std::string sql = SqlServerTakeoverStatement(names);
  try {
    c->Execute(sql);
  } catch (const std::exception& e) {
    Fail(sql + " : " + e.what());
  }
  LogQuietly("The converted database " + converted + " was taken over as " + names.live,
             kLogNotice);
  return true;
}

void LogConvertedAccessFiles(TdmDBCommon& db, const TTakeoverNames& names) {
  const std::string& folder = db.Settings().AccessDataPathname;
  for (const std::string& name : {names.converted + ".Conv.mdb", std::string("Sessions.Conv.mdb")})
    if (IsReadableFile(folder + "/" + name))
      LogQuietly(folder + "/" + name +
                     " is a converted database of the previous version in the Access format, "
                     "which this server does not read: it is left as it is",
                 kLogNotice);
}

}  // namespace

std::string SqlServerTakeoverStatement(const TTakeoverNames& names) {
  TSqlDialect d(kDbSqlServer);
  return "ALTER DATABASE " + d.QuoteSQLName(names.converted + "Conv") +
         " MODIFY NAME = " + d.QuoteSQLName(names.live);
}

bool ConvertPreviousVersionDB(TdmDBCommon& db, const TTakeoverNames& names, TServerOpener open) {
  if (!open)
    open = [&db](int kind) -> std::unique_ptr<TDbConnection> {
      const TDatabaseSettings& s = db.Settings();
      std::string password = kind == kDbMySql                   ? s.PasswordMySql
                             : s.SqlServerWindowsAuthentication ? std::string()
                                                                : s.PasswordSqlServer;
      return std::make_unique<TOdbcConnection>(static_cast<TDBKind>(kind),
                                               db.BuildConnectionString(kind, false, ""), password);
    };
  try {
    switch (db.Settings().DBType) {
      case kDbMySql:
        return TakeOverMySql(db, names, open);
      case kDbSqlServer:
        return TakeOverSqlServer(db, names, open);
      default:
        LogConvertedAccessFiles(db, names);
        return false;
    }
  } catch (const ETakeoverFailed&) {
    throw;
  } catch (const std::exception& e) {
    Fail(ExceptionClassName(e) + ":" + e.what());
  }
}

}  // namespace qw
