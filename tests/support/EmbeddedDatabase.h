#pragma once

#include <filesystem>
#include <memory>

#include "datastore/dmDBCommon.h"
#include "support/DataFolder.h"

namespace qw::test {

// A fresh embedded database in a folder of the data folder, installed as dmDBCommon for
// the life of the object.
class ScopedEmbeddedDatabase {
 public:
  explicit ScopedEmbeddedDatabase(const ScopedDataFolder& data) {
    TDatabaseSettings s;
    s.AccessDataPathname = data.DataFolder() + "/db";
    std::filesystem::create_directories(s.AccessDataPathname);
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  }
  ~ScopedEmbeddedDatabase() { dmDBCommon.Reset(); }
  ScopedEmbeddedDatabase(const ScopedEmbeddedDatabase&) = delete;
  ScopedEmbeddedDatabase& operator=(const ScopedEmbeddedDatabase&) = delete;

  // Creates the tables on first use, as the server's start does.
  bool Connect() { return dmDBCommon->ConnectDB("", 0, true, true); }
  TdmDBCommon& Db() { return *dmDBCommon; }
};

}  // namespace qw::test
