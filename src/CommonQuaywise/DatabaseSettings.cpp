#include "CommonQuaywise/DatabaseSettings.h"

#include "CommonQuaywise/Folders.h"

namespace qw {

std::string TDatabaseSettings::GetDBName() const {
  if (DBType == 1) return NomeDBSqlServer;
  if (DBType == 2) return NomeDBMySql;
  return {};
}

std::string DefaultAccessDataPathname() {
  return DataFile(kAccessDBFolderName);
}

}  // namespace qw
