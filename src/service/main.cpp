// Process entry: the start-up of the shared modules in their fixed order, then the
// service (or its registration).
#include <clocale>
#include <cstdio>
#include <exception>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DatabaseStart.h"
#include "datastore/StartupCleanup.h"
#include "datastore/dmDBCommon.h"
#include "platform/CrashHandler.h"
#include "platform/FormatSettings.h"
#include "portal/PortalEngines.h"
#include "service/CommandLine.h"
#include "service/ConfigurationSteps.h"
#include "service/EngineSequence.h"
#include "service/QuaywiseServerService.h"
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
  if (cl.Installing()) InstallShippedDataFiles();

  // Translator: the operator's texts, then the program's texts in the chosen language.
  LoadUserLanguage();
  if (!InitLanguage(ReadLanguageSetting(DataFile("QuaywiseServer.ini")))) {
    std::fprintf(stderr, "QuaywiseServer: %s\n", kMissingLanguageFileText);
    return 3;
  }

  // Engines module: the configuration, after the texts.
  if (!CreateServerConfiguration(cl.Installing())) return 2;
  AttachConfigurationSteps(EngineSequence());

  if (cl.Installing()) return RunInstallMode(cl);

  // The steps each subsystem adds to the engine start and stop sequences.
  TEngineSequence& sequence = EngineSequence();
  sequence.AttachStart(StartStepId::Database, DatabaseStartStep);
  sequence.AttachStart(StartStepId::StartupCleanup, [] {
    StartupCleanup();  // at start no session is open yet
    return true;
  });
  AttachSessionsEngines(sequence);
  AttachPortalEngines(sequence, cl.parameters);

  TQuaywiseServerService::Options options;
  options.beforeEngineStart = LoadNetworkSettingsAtEngineStart;
  TQuaywiseServerService service(sequence, options);
  // The database module: only when the program runs without parameters.
  if (!cl.HasParameters()) CreateDatabaseModule([&service] { service.StopServiceAndWait(); });
  int status = service.Run();
  dmDBCommon.Reset();
  return status;
}
