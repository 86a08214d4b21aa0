#pragma once

#include <cstdint>
#include <string>

namespace qw {

// The folder of the embedded database, in the data folder, when no other is set.
inline constexpr const char* kAccessDBFolderName = "Torvanelle Quaywise Access DB";

// The connection settings of section DB, under their key names, with the one set of
// defaults that both the configuration file and the database module use.
struct TDatabaseSettings {
  uint8_t DBType = 0;              // 0 embedded, 1 SQL Server, 2 MySQL
  std::string AccessDataPathname;  // folder of the embedded database's files; by default
                                   // DefaultAccessDataPathname()
  std::string AccessDBPassword = "gufobrado";  // no use on the embedded database
  std::string ServerNameMySql = "localhost";
  std::string NomeDBMySql = "TorvanelleQuaywise4";
  std::string UserNameMySql = "root";
  std::string PasswordMySql;
  std::string PortMySql = "3306";
  std::string ServerNameSqlServer = "localhost";
  std::string NomeDBSqlServer = "TorvanelleQuaywise4";
  std::string UserNameSqlServer;
  std::string PasswordSqlServer;
  std::string IstanceSqlServer;  // none: the default instance
  std::string PortSqlServer;
  bool SqlServerWindowsAuthentication = true;
  // The longest run of a MySQL tool (mysqldump, mysqlcheck) before it is stopped.
  int32_t ToolTimeoutSeconds = 3600;

  // The database name of the configured kind: empty for 0 and unknown kinds.
  std::string GetDBName() const;
};

// The default folder of the embedded database: kAccessDBFolderName in the data folder.
std::string DefaultAccessDataPathname();

}  // namespace qw
