#pragma once

#include <functional>

#include "CommonQuaywise/DatabaseSettings.h"

namespace qw {

// The settings of section DB as ServerConfig holds them now: the one place that reads
// them for the database module, with AccessDataPathname resolved as GetAccessDataFolder
// resolves it (kept as written when the path is refused). Defaults when there is no
// configuration.
TDatabaseSettings LoadDatabaseSettings();
// ServerConfig's AccessDataPathname := folder, and the configuration saved when that
// changed it (nothing without a configuration). Raises what Save raises.
void SaveAccessDataPathname(const std::string& folder);

// Process entry (program run without parameters): creates dmDBCommon, whose start seeds
// a database without operators. When that fails,
// "Library not installed ! Please restart Windows." is logged at level 0 and the program
// goes on (the start sequence then fails at its database step). terminate asks the
// service to stop itself.
void CreateDatabaseModule(std::function<void()> terminate);

// The Database step of the engine start sequence: dmDBCommon.InitDBForServer. When the
// module is missing or that fails: logs the text 24 + " Extra Info : " + the connection
// description (no password), puts AccessDataPathname back to its default folder, saves
// the configuration and returns false (the start ends).
bool DatabaseStartStep();

}  // namespace qw
