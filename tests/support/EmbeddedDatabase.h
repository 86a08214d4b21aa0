#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "datastore/SqlDialect.h"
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

  // An enabled location named "site <id>", as the consoles add them.
  void AddLocation(int id, const std::string& nas, bool localLan, bool staticIp,
                   const std::string& host = "", int deviceType = 0) {
    const TSqlDialect& sql = Db().Dialect();
    Db().ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
        "Hostname, DeviceType, Enabled, IP3) VALUES (" +
        std::to_string(id) + "," + sql.QuotedStr("site " + std::to_string(id)) + "," +
        sql.QuotedStr(nas) + "," + sql.BoolToSQL(localLan) + "," + sql.BoolToSQL(staticIp) + "," +
        sql.QuotedStr(host) + "," + std::to_string(deviceType) + "," + sql.BoolToSQL(true) +
        ",60)");
  }
};

}  // namespace qw::test
