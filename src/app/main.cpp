// Process entry, the one place that knows every folder: the start-up of the shared modules
// in their fixed order, each folder's share of the engine sequence attached from the bottom
// up, then the service (or its registration).
#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "aaa/AaaEngines.h"
#include "datastore/DatabaseStart.h"
#include "datastore/DatastoreEngines.h"
#include "datastore/dmDBCommon.h"
#include "gateway/GatewayEngines.h"
#include "platform/CrashHandler.h"
#include "platform/FormatSettings.h"
#include "portal/PortalEngines.h"
#include "scheduler/SchedulerEngines.h"
#include "service/CommandLine.h"
#include "service/ConfigurationSteps.h"
#include "service/EngineSequence.h"
#include "service/QuaywiseServerService.h"
#include "service/ServiceEngines.h"
#include "service/ServiceInstall.h"
#include "sessions/SessionsEngines.h"

using namespace qw;

namespace {

int RunInstallMode(const TCommandLine& cl) {
  try {
    if (cl.mode == TCommandLine::Mode::Install) {
      std::printf("%s installed: %s\n", kServiceName, InstallService().c_str());
    } else if (UninstallService()) {
      std::printf("%s removed.\n", kServiceName);
    } else {
      std::printf("%s was not installed.\n", kServiceName);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuaywiseServer: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  TCommandLine cl = TCommandLine::Parse(argc, argv);
  TQuaywiseServerService::BlockControlSignals();
  std::setlocale(LC_ALL, "");
  SetFormatSettings(TFormatSettings::FromLocale());

  // Common module: the data folder, the crash report file.
  try {
    CreateDataFolders();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuaywiseServer: cannot create the data folder %s: %s\n",
                 GetDataFolder().c_str(), e.what());
    return 2;
  }
  ClearCrashExtraInfo();
  InstallCrashHandler(DataFile("QuaywiseServer.elf"));
  // Only installing puts the shipped files in place; removing the service leaves the data
  // folder as it is.
  if (cl.mode == TCommandLine::Mode::Install) InstallShippedDataFiles();

  // Translator: the operator's texts, then the program's texts in the chosen language.
  LoadUserLanguage();
  if (!InitLanguage(ReadLanguageSetting(DataFile("QuaywiseServer.ini")))) {
    std::fprintf(stderr, "QuaywiseServer: %s\n", kMissingLanguageFileText);
    return 3;
  }

  // Engines module: the configuration, after the texts.
  if (!CreateServerConfiguration(cl.Installing())) return 2;

  if (cl.Installing()) return RunInstallMode(cl);

  // Each folder's steps of the engine start and stop sequences, lowest folder first (a
  // folder added above adds its one line here).
  TEngineSequence& sequence = EngineSequence();
  AttachServiceEngines(sequence);
  AttachDatastoreEngines(sequence);
  AttachSessionsEngines(sequence);
  AttachAaaEngines(sequence);
  AttachGatewayEngines(sequence);
  AttachPortalEngines(sequence, cl.parameters);

  TQuaywiseServerService::Options options;
  options.beforeEngineStart = LoadNetworkSettingsAtEngineStart;
  options.shutdownTasks = AttachSchedulerEngines(sequence);
  int status = 0;
  {
    TQuaywiseServerService service(sequence, options);
    // The database module: only when the program runs without parameters.
    if (!cl.HasParameters()) CreateDatabaseModule([&service] { service.StopServiceAndWait(); });
    status = service.Run();
  }  // the engine thread has ended here, after releasing every engine it made
  // Then what process entry made, in this order, before any static object is destroyed.
  dmDBCommon.Reset();
  ServerConfig.Reset();
  return status;
}
