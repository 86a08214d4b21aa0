#pragma once

// What the database benchmarks share: a data folder of their own, the private MariaDB
// server's settings, and the rows - a constant rate plan and prepaid customers "c0", "c1",
// ... with the password "pw" - on the program's database module or on one given.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"

namespace qw::bench {

// A data folder of its own below a new temporary folder (named after prefix), with the
// shipped texts and database scripts, pointed at by QUAYWISE_APPDATA, and the English texts
// loaded. Returns the data folder.
inline std::string PrepareDataFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  const std::string root = ::mkdtemp(pattern.data());
  ::setenv("QUAYWISE_APPDATA", root.c_str(), 1);
  const std::string data = root + "/Torvanelle/Torvanelle Quaywise";
  fs::create_directories(data + "/Scripts");
  for (const char* f : {"language.txt", "userlanguage.txt"})
    fs::copy_file(std::string(QW_SOURCE_DIR) + "/data/" + f, data + "/" + f);
  fs::copy(std::string(QW_SOURCE_DIR) + "/data/Scripts", data + "/Scripts",
           fs::copy_options::recursive);
  LoadLanguage(kLanguageEnglish);
  return data;
}

// The private MariaDB server of scripts/mariadb-test.sh (QW_MYSQL_*) with a database of the
// given name; none when QW_MYSQL_PORT is not set.
inline std::optional<TDatabaseSettings> MariaDbFromEnvironment(const std::string& database) {
  auto var = [](const char* name) {
    const char* v = ::getenv(name);
    return std::string(v ? v : "");
  };
  if (var("QW_MYSQL_PORT").empty()) return std::nullopt;
  TDatabaseSettings my;
  my.DBType = kDbMySql;
  my.ServerNameMySql = var("QW_MYSQL_HOST");
  my.PortMySql = var("QW_MYSQL_PORT");
  my.UserNameMySql = var("QW_MYSQL_USER");
  my.PasswordMySql = var("QW_MYSQL_PASSWORD");
  my.NomeDBMySql = database;
  return my;
}

// Drops the database a run made on the MariaDB server; a failure leaves it behind.
inline void DropMariaDbDatabase(const TDatabaseSettings& my) {
  try {
    dmDBCommon.Set(std::make_unique<TdmDBCommon>(my));
    dmDBCommon->ConnectDB("", kDbMySql, false, true);
    dmDBCommon->ExecSQL("DROP DATABASE IF EXISTS " + my.NomeDBMySql);
  } catch (const std::exception&) {
  }
  dmDBCommon.Reset();
}

inline int32_t Insert(const char* table, const TDbRecord& r, TdmDBCommon& db = *dmDBCommon) {
  return static_cast<int32_t>(db.InsertRecord(table, r));
}

// A weekly plan that charges hourly at every hour, with a connection charge; its id.
inline int32_t InsertConstantPlan(double hourlyCost, double connectionCharge) {
  TDbRecord rate;
  rate.Set("Name", "Rate");
  rate.Set("HourlyCost", hourlyCost);
  rate.Set("ConnectionCharge", connectionCharge);
  SetFieldBool(rate, "TypeBySteps", false);
  const int32_t idRate = Insert("Rates", rate);
  TDbRecord plan;
  plan.Set("Name", "Plan");
  SetFieldBool(plan, "Constant", true);
  plan.Set("IDConstantRate", idRate);
  return Insert("WeeklyRatePlans", plan);
}

// Prepaid customer i with 1000.00 of credit, in group on plan; its IDUser.
inline int32_t InsertCustomer(int i, int32_t group, int32_t plan, TdmDBCommon& db = *dmDBCommon) {
  static const std::string digest = ComputePasswordMD5("pw");
  TDbRecord u;
  u.Set("Login", "c" + std::to_string(i));
  u.Set("PasswordMD5", digest);
  u.Set("Name", "Customer");
  u.Set("LastName", std::to_string(i));
  u.Set("UserType", 0);
  u.Set("NavigationMode", 1);
  u.Set("Balance", 1000.0);
  u.Set("IDGroup", group);
  u.Set("IDWeeklyRatePlan", plan);
  u.Set("IDVoIPWeeklyRatePlan", 0);
  u.Set("Language", 1);
  for (const char* f : {"Transfer", "Disabled", "Logged", "AccountWithExpiration"})
    SetFieldBool(u, f, false);
  return Insert("Users", u, db);
}

}  // namespace qw::bench
