#include "datastore/DatabaseStart.h"

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"

namespace qw {

TDatabaseSettings LoadDatabaseSettings() {
  TDatabaseSettings s;
  TServerConfig* config = ServerConfig.TryGet();
  if (!config) {
    s.AccessDataPathname = DefaultAccessDataPathname();
    return s;
  }
  const TDBConfig& db = config->DB;
  s.DBType = db.DBType;
  s.AccessDataPathname = db.AccessDataPathname;
  s.AccessDBPassword = db.AccessDBPassword;
  s.ServerNameMySql = db.ServerNameMySql;
  s.NomeDBMySql = db.NomeDBMySql;
  s.UserNameMySql = db.UserNameMySql;
  s.PasswordMySql = db.PasswordMySql;
  s.PortMySql = db.PortMySql;
  s.ServerNameSqlServer = db.ServerNameSqlServer;
  s.NomeDBSqlServer = db.NomeDBSqlServer;
  s.UserNameSqlServer = db.UserNameSqlServer;
  s.PasswordSqlServer = db.PasswordSqlServer;
  s.IstanceSqlServer = db.IstanceSqlServer;
  s.PortSqlServer = db.PortSqlServer;
  s.SqlServerWindowsAuthentication = db.SqlServerWindowsAuthentication;
  return s;
}

void SaveAccessDataPathname(const std::string& folder) {
  TServerConfig* config = ServerConfig.TryGet();
  // Unchanged: nothing to save (and no file of defaults written for nothing).
  if (!config || config->DB.AccessDataPathname == folder) return;
  config->DB.AccessDataPathname = folder;
  config->Save();
}

void CreateDatabaseModule(std::function<void()> terminate) {
  try {
    TdmDBCommon::Hooks hooks;
    hooks.reloadConfiguration = [] {
      if (TServerConfig* config = ServerConfig.TryGet()) config->Load();
    };
    hooks.currentSettings = LoadDatabaseSettings;
    hooks.terminate = std::move(terminate);
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(LoadDatabaseSettings(), std::move(hooks)));
  } catch (const std::exception&) {
    LogQuietly("Library not installed ! Please restart Windows.");
  }
}

bool DatabaseStartStep() {
  TdmDBCommon* db = dmDBCommon.TryGet();
  if (db && db->InitDBForServer()) return true;
  std::string description = db ? db->ConnectionDescription() : std::string();
  LogQuietly(DataStoreText(24) + " Extra Info : " + description);
  if (db) {
    TDatabaseSettings s = db->Settings();
    s.AccessDataPathname = DefaultAccessDataPathname();
    db->SetSettings(s);
  }
  SaveAccessDataPathname(DefaultAccessDataPathname());
  return false;
}

}  // namespace qw
