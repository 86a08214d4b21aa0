#pragma once

#include <cstdint>
#include <string>

namespace qw {

// The settings of section DB that the database module reads, under their key names.
struct TDatabaseSettings {
  uint8_t DBType = 0;
  std::string AccessDataPathname;  // folder of the embedded database's files
  std::string AccessDBPassword;    // no use on the embedded database (file modes protect it)
  std::string ServerNameMySql = "localhost";
  std::string NomeDBMySql = "TorvanelleQuaywise4";
  std::string UserNameMySql = "root";
  std::string PasswordMySql;
  std::string PortMySql = "3306";
  std::string ServerNameSqlServer = "localhost";
  std::string NomeDBSqlServer = "TorvanelleQuaywise4";
  std::string UserNameSqlServer;
  std::string PasswordSqlServer;
  std::string IstanceSqlServer;
  std::string PortSqlServer;
  bool SqlServerWindowsAuthentication = true;

  // The database name of the configured kind: empty for 0 and unknown kinds.
  std::string GetDBName() const;
};

// The default folder of the embedded database: "Torvanelle Quaywise Access DB" in the data
// folder.
std::string DefaultAccessDataPathname();

}  // namespace qw
