#pragma once

#include <cstdint>
#include <string>

#include "datastore/DbValue.h"

namespace qw {

// Small shared operations on customers, groups and weekly rate plans, on the program's
// database module (dmDBCommon). Each look-up reads at most one row; names are compared
// as the database compares text (without regard to case). Failures of the statements
// reach the caller (DeleteUserAndSessions through ExecSQL, which logs them first).

// The default values of a new Users row, set into the record the caller then inserts.
void InitNewUserDefaults(TDbRecord& user);
void DeleteUserAndSessions(int64_t idUser);
// Name of the plan or group; empty when there is none.
std::string GetWeeklyRatePlanName(int64_t idWeeklyRatePlan);
std::string GetGroupName(int64_t idGroup);
// Key of the first row (lowest key) of that name; 0 when none.
int64_t FindWeeklyRatePlanByName(const std::string& name);
int64_t FindGroupByName(const std::string& name);
// The lowest key; 0 when the table is empty.
int64_t GetFirstWeeklyRatePlanID();
int64_t GetFirstGroupID();
// True when another customer (another IDUser) has that login.
bool LoginUsedByOtherUser(const std::string& login, int64_t idUser);

}  // namespace qw
