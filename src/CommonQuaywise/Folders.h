#pragma once

#include <string>

#include "platform/PathTranslator.h"

namespace qw {

// The common application data folder: $QUAYWISE_APPDATA when set, else /var/lib.
std::string GetCommonAppDataFolder();
// "Torvanelle" in the common application data folder.
std::string GetDataParentFolder();
// "Torvanelle Quaywise" in the parent folder; no trailing separator. With useMacro the
// folder is given below the literal "%ALLUSERSPROFILE%", for texts expanded later.
std::string GetDataFolder(bool useMacro = false);
// The folder of the running executable, without a trailing separator. The current
// directory is left alone: no path of the server depends on it (relative paths from
// outside are taken below the program folder by the path translator).
std::string GetProgramFolder();

// "Torvanelle" in the user's application data, local application data and documents
// folders. The server runs as a service without a user profile of its own, so these are
// the common application data folder's (the data parent folder); the macro form of the
// first is "%APPDATA%/Torvanelle".
std::string GetUserDataParentFolder(bool useMacro = false);
std::string GetLocalUserDataParentFolder();
std::string GetDocumentsParentFolder();

// The Linux folders that stand in for the Windows ones in paths from consoles, the
// database and ini files (see PathTranslator), as of the current environment:
//   program folder         %PROGRAMFILES%, %PROGRAMFILESCOMMON%, "C:\Program Files..."
//   common app data        %ALLUSERSPROFILE%, %APPDATA%, %LOCALAPPDATA%, %USERPROFILE%,
//                          %DOCUMENTS%, "C:\ProgramData"
//   parent + "/Windows"    %WINDIR%, %SYSTEMROOT%, "C:\Windows"
//   parent + "/Drives"     other drive paths: "D:\Backup" is parent + "/Drives/D/Backup"
// where parent is the data parent folder "Torvanelle".
PathRoots ServerPathRoots();
PathTranslator ServerPathTranslator();
// A path in the data folder.
std::string DataFile(const std::string& name);

// Creates the parent and the data folder (mode 0700) when missing, pausing 100 ms after
// each creation. Raises std::system_error when one cannot be created.
void CreateDataFolders();

}  // namespace qw
