#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CommonQuaywise/ErrorLog.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw::test {

// Points QUAYWISE_APPDATA at a temporary folder for the life of the object and creates
// the data folder below it.
class ScopedDataFolder {
 public:
  ScopedDataFolder() {
    const char* old = ::getenv("QUAYWISE_APPDATA");
    if (old) saved_ = old, hadOld_ = true;
    ::setenv("QUAYWISE_APPDATA", dir_.Path().c_str(), 1);
    std::filesystem::create_directories(DataFolder());
  }
  ~ScopedDataFolder() {
    if (hadOld_)
      ::setenv("QUAYWISE_APPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("QUAYWISE_APPDATA");
  }
  std::string Root() const { return dir_.Path(); }
  std::string DataFolder() const { return dir_.Path() + "/Torvanelle/Torvanelle Quaywise"; }
  std::string File(const std::string& name) const { return DataFolder() + "/" + name; }
  // The error log of the data folder ("" while nothing was logged).
  std::string Log() const { return ReadFile(File(kErrorLogName)); }

 private:
  TempDir dir_;
  std::string saved_;
  bool hadOld_ = false;
};

}  // namespace qw::test
