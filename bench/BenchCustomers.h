#pragma once

// The rows the session benchmarks share: a constant rate plan and prepaid customers
// "c0", "c1", ... with the password "pw", on the program's database module.
#include <cstdint>
#include <string>

#include "CommonQuaywise/Md5.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"

namespace qw::bench {

inline int32_t Insert(const char* table, const TDbRecord& r) {
  return static_cast<int32_t>(dmDBCommon->InsertRecord(table, r));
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

// Prepaid customer i with 1000.00 of credit, in group on plan.
inline void InsertCustomer(int i, int32_t group, int32_t plan) {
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
  Insert("Users", u);
}

}  // namespace qw::bench
