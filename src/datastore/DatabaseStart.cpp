#include "datastore/DatabaseStart.h"

#include <utility>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/SeedData.h"
#include "datastore/Takeover.h"
#include "datastore/dmDBCommon.h"
#include "platform/PathTranslator.h"

namespace qw {

TDatabaseSettings LoadDatabaseSettings() {
  if (TServerConfig* config = ServerConfig.TryGet()) {
    TDatabaseSettings s = static_cast<const TDatabaseSettings&>(config->DB);
    // The folder as the data-folder step made it: a Windows path is mapped to ours.
    try {
      s.AccessDataPathname = GetAccessDataFolder();
    } catch (const EPathRefused&) {
      // Left as written: connecting reports it (a network path, a missing folder).
    }
    return s;
  }
  TDatabaseSettings s;
  s.AccessDataPathname = DefaultAccessDataPathname();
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
    // The configuration was read when it was made, just before this module: the first
    // start takes it as it stands, later starts of the engines read the file again.
    hooks.reloadConfiguration = [justRead = true]() mutable {
      if (std::exchange(justRead, false)) return;
      if (TServerConfig* config = ServerConfig.TryGet()) config->Load();
    };
    hooks.currentSettings = LoadDatabaseSettings;
    hooks.takeover = [] { return ConvertPreviousVersionDB(*dmDBCommon); };
    hooks.seed = [] { PopolaTabelleDB(*dmDBCommon); };
    hooks.seedAfterTakeover = [] { PopolaCommonNuoveTabellaV4(*dmDBCommon); };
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
