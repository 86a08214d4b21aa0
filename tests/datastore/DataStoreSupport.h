#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <clocale>

#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "platform/Process.h"
#include "support/DataFolder.h"
#include "support/MariaDbServer.h"
#include "support/SourceDir.h"

namespace qw::test {

// The shipped creation scripts, copied where the program looks for them.
inline void InstallScripts(const ScopedDataFolder& data) {
  std::filesystem::create_directories(data.File("Scripts"));
  for (const char* name : {"MySQLQuaywise.sql", "SQLServerQuaywise.sql"})
    std::filesystem::copy_file(SourceDir() + "/data/Scripts/" + name,
                               data.File("Scripts") + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
}

// LC_NUMERIC of the process set to Italian (decimal comma) for the life of the object,
// the locale built into a temporary folder. Why() says why it could not be.
class ScopedCommaLocale {
 public:
  ScopedCommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = old ? old : "C";
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(
        {"localedef", "-i", "it_IT", "-f", "UTF-8", dir_.Path() + "/it_IT.UTF-8"}, options);
    if (!r.exited || r.exitCode > 1) {  // 1: warnings only
      why_ = "localedef could not build it_IT.UTF-8: " + r.error + r.output;
      return;
    }
    ::setenv("LOCPATH", dir_.Path().c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, "it_IT.UTF-8")) why_ = "it_IT.UTF-8 does not load";
    ::unsetenv("LOCPATH");
  }
  ~ScopedCommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  const std::string& Why() const { return why_; }

 private:
  TempDir dir_;
  std::string saved_;
  std::string why_;
};

}  // namespace qw::test
