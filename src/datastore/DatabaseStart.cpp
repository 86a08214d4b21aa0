#include "datastore/DatabaseStart.h"

#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"

namespace qw {

TDatabaseSettings LoadDatabaseSettings() {
  TDatabaseSettings s;
  s.AccessDataPathname = DefaultAccessDataPathname();
  return s;
}

void SaveAccessDataPathname(const std::string&) {}

void CreateDatabaseModule(std::function<void()> terminate) {
  try {
    TdmDBCommon::Hooks hooks;
    hooks.reloadSettings = LoadDatabaseSettings;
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
  SaveAccessDataPathname(DefaultAccessDataPathname());
  if (db) {
    TDatabaseSettings s = db->Settings();
    s.AccessDataPathname = DefaultAccessDataPathname();
    db->SetSettings(s);
  }
  return false;
}

}  // namespace qw
