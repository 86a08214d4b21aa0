#include "CommonQuaywise/ServerFolders.h"

#include <sys/stat.h>

#include <cerrno>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerConfig.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

constexpr mode_t kFolderMode = 0700;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder with its missing parents; false when the path is not absolute or a part of it
// cannot be made.
bool CreateFolderTree(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && !IsFolder(part) && ::mkdir(part.c_str(), kFolderMode) < 0 &&
        !(errno == EEXIST && IsFolder(part)))
      return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

void CreateOneFolder(const std::string& path) {
  if (IsFolder(path)) return;
  if (::mkdir(path.c_str(), kFolderMode) < 0 && !(errno == EEXIST && IsFolder(path)))
    ThrowSystemError("mkdir(" + path + ")");
}

std::string GetAccessDataFolder() {
  return ServerPathTranslator().Translate(ServerConfig->DB.AccessDataPathname);
}
std::string GetBackupRootFolder() {
  return ServerPathTranslator().Translate(ServerConfig->DB.BackupFolder);
}
std::string GetDataFilesFolder() {
  return GetDataFolder() + "/Data Files";
}
std::string GetUserFilesFolder() {
  return GetDataFilesFolder() + "/UserFiles";
}
std::string GetScriptsFolder() {
  return GetDataFolder() + "/Scripts";
}
std::string GetImagesFolder() {
  return GetDataFilesFolder() + "/Images";
}
std::string GetDocumentImagesFolder() {
  return GetImagesFolder() + "/Documents";
}
std::string GetProductImagesFolder() {
  return GetImagesFolder() + "/Products and categories";
}
std::string GetWebServerFolder() {
  return GetProgramFolder() + "/WebServer";
}
std::string GetThemesFolder() {
  return GetWebServerFolder() + "/Themes";
}

std::string GetImagesRepositoryPath(bool asUrl) {
  return asUrl ? "/ImagesRepository" : GetWebServerFolder() + "/ImagesRepository";
}

const char* DBKindName(int dbType) {
  switch (dbType) {
    case 0:
      return "Access";
    case 1:
      return "SQLServer";
    case 2:
      return "MySQL";
    default:
      return "Unknown";
  }
}

std::string GetDBBackupFolder(bool complete) {
  return GetBackupRootFolder() + (complete ? "/Complete/" : "/Partial/") +
         DBKindName(ServerConfig->DB.DBType);
}

std::string GetImagesBackupFolder() {
  return GetBackupRootFolder() + "/Images/" + DBKindName(ServerConfig->DB.DBType);
}

std::string GetUpdatePackSharePath() {
  return "\\\\" + GetLocalComputerName() + "\\Torvanelle Quaywise Data\\UpdatePack";
}

std::string GetUpdatePackFolder() {
  return GetDataFilesFolder() + "/UpdatePack";
}

void CreateServerDataFolders() {
  TServerConfig& config = *ServerConfig;
  bool created = false;
  try {
    created = CreateFolderTree(GetAccessDataFolder());
  } catch (const EPathRefused&) {
  }
  if (!created) {
    config.DB.AccessDataPathname = config.Env().dataFolder + "/" + kAccessDBFolderName;
    config.Save();
  }
  CreateOneFolder(GetImagesFolder());
  CreateOneFolder(GetProductImagesFolder());
  CreateOneFolder(GetDocumentImagesFolder());
  CreateOneFolder(GetUserFilesFolder());
}

}  // namespace qw
