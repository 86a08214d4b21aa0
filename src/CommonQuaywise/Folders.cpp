#include "CommonQuaywise/Folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/SystemError.h"

namespace qw {

namespace {

void CreateFolderIfMissing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ThrowSystemError("mkdir(" + path + ")", ENOTDIR);
  }
  if (::mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) ThrowSystemError("mkdir(" + path + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

std::string GetCommonAppDataFolder() {
  const char* root = ::getenv("QUAYWISE_APPDATA");
  std::string folder = root && *root ? root : "/var/lib";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string GetDataParentFolder() {
  return GetCommonAppDataFolder() + "/Torvanelle";
}

std::string GetDataFolder(bool useMacro) {
  if (useMacro) return "%ALLUSERSPROFILE%/Torvanelle/Torvanelle Quaywise";
  return GetDataParentFolder() + "/Torvanelle Quaywise";
}

std::string DataFile(const std::string& name) {
  return GetDataFolder() + "/" + name;
}

std::string GetProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string GetUserDataParentFolder(bool useMacro) {
  return useMacro ? "%APPDATA%/Torvanelle" : GetDataParentFolder();
}

std::string GetLocalUserDataParentFolder() {
  return GetDataParentFolder();
}

std::string GetDocumentsParentFolder() {
  return GetDataParentFolder();
}

PathRoots ServerPathRoots() {
  PathRoots roots;
  roots.programFolder = GetProgramFolder();
  roots.commonAppData = GetCommonAppDataFolder();
  roots.commonAppDataConfine = GetDataParentFolder();
  roots.windowsFolder = GetDataParentFolder() + "/Windows";
  roots.drivesFolder = GetDataParentFolder() + "/Drives";
  return roots;
}

PathTranslator ServerPathTranslator() {
  return PathTranslator(ServerPathRoots());
}

void CreateDataFolders() {
  CreateFolderIfMissing(GetCommonAppDataFolder());
  CreateFolderIfMissing(GetDataParentFolder());
  CreateFolderIfMissing(GetDataFolder());
}

}  // namespace qw
