#pragma once

#include <string>

namespace qw {

// The service's registration with systemd, in place of the Windows service manager.
struct ServiceUnitInfo {
  std::string serviceName;   // file name without ".service"
  std::string displayName;   // Description=
  std::string description;   // the longer description text
  std::string executable;    // ExecStart
  std::string dataRoot;      // when set: QUAYWISE_APPDATA of the service
  std::string databaseUnit;  // when set: the local database's unit, started first
};

// The folder of unit files: $QUAYWISE_SYSTEMD_DIR, else /etc/systemd/system.
std::string SystemdUnitFolder();
std::string UnitFilePath(const std::string& serviceName);

// The unit text for info; template placeholders are @NAME@ in a text shipped with the
// program (see data/QuaywiseServerService.service.in).
std::string RenderServiceUnit(const std::string& unitTemplate, const ServiceUnitInfo& info);

// Writes (atomically, mode 0644) or removes the unit file, then asks systemd to reload
// and enable/disable it when systemd runs this machine. Raise on failure to write.
void InstallServiceUnit(const std::string& unitText, const std::string& serviceName);
// Returns false when there was no unit file to remove.
bool UninstallServiceUnit(const std::string& serviceName);

// Whether systemd is PID 1 here.
bool SystemdRunning();
// Whether the machine is being shut down (systemd reports "stopping").
bool SystemIsShuttingDown();

}  // namespace qw
