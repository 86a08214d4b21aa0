#include "service/ServiceInstall.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerConfig.h"
#include "platform/FileRead.h"
#include "platform/ServiceUnit.h"
#include "service/QuaywiseServerService.h"

namespace qw {

namespace fs = std::filesystem;

namespace {

constexpr const char* kShippedDataFiles[] = {"language.txt", "userlanguage.txt", "TermsOfUse.htm",
                                             "Scripts"};

std::string ShippedDataFolder() {
  return GetProgramFolder() + "/data";
}

// The unit of the database server on this computer that the settings name, so that a boot
// starts it first; none for the embedded database or a server elsewhere.
std::string LocalDatabaseUnit() {
  const TServerConfig* config = ServerConfig.TryGet();
  constexpr uint8_t kMySqlKind = 2;  // DBType
  if (!config || config->DB.DBType != kMySqlKind || !IsThisComputer(config->DB.ServerNameMySql))
    return {};
  return "mariadb.service";
}

}  // namespace

void InstallShippedDataFiles() {
  fs::path from = ShippedDataFolder();
  fs::path to = GetDataFolder();
  // The server creates the folders below "Data Files" but never "Data Files" itself.
  std::error_code created;
  fs::create_directories(to / "Data Files", created);
  for (const char* name : kShippedDataFiles) {
    fs::path src = from / name;
    std::error_code ec;
    if (!fs::exists(src, ec)) continue;
    fs::copy(src, to / name, fs::copy_options::skip_existing | fs::copy_options::recursive, ec);
  }
}

std::string InstallService() {
  ServiceUnitInfo info;
  info.serviceName = kServiceName;
  info.displayName = kServiceDisplayName;
  info.description = kServiceDescription;
  info.executable = GetProgramFolder() + "/QuaywiseServer";
  info.databaseUnit = LocalDatabaseUnit();
  const char* root = ::getenv("QUAYWISE_APPDATA");
  if (root && *root) info.dataRoot = fs::absolute(root).string();
  std::string unit = RenderServiceUnit(
      ReadWholeFile(ShippedDataFolder() + "/QuaywiseServerService.service.in"), info);
  InstallServiceUnit(unit, kServiceName);
  return UnitFilePath(kServiceName);
}

bool UninstallService() {
  return UninstallServiceUnit(kServiceName);
}

}  // namespace qw
