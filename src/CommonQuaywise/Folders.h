#pragma once

#include <string>

namespace qw {

// The common application data folder: $QUAYWISE_APPDATA when set, else /var/lib.
std::string GetCommonAppDataFolder();
// "Torvanelle" in the common application data folder.
std::string GetDataParentFolder();
// "Torvanelle Quaywise" in the parent folder; no trailing separator. With useMacro the
// folder is given below the literal "%ALLUSERSPROFILE%", for texts expanded later.
std::string GetDataFolder(bool useMacro = false);
// The folder of the running executable, without a trailing separator.
std::string GetProgramFolder();
// A path in the data folder.
std::string DataFile(const std::string& name);

// Creates the parent and the data folder (mode 0700) when missing, pausing 100 ms after
// each creation. Raises std::system_error when one cannot be created.
void CreateDataFolders();

}  // namespace qw
