#pragma once

#include <string>

#include "datastore/DbQuery.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"

namespace qw {

// The bulk update of registered customers that a parameter-alignment task runs: its row
// of ParametersAlignmentProcedures says which customers (the filter columns) get which new
// values (the columns ending in "New"). Pure text builders: every value comes from the
// row and enters through the dialect's literal helpers; a missing or null column reads 0.
//
// Filter columns: NavigationMode is the customer's mode + 1 (0: any mode); Relation 1
// "=", 2 ">", 3 "<" compares the allowance of that mode (modes 0, 1 Balance; 2
// AvailableKB with AvailableMB * 1024; 3 FlatEndDate with the date ExpiryDate; 4
// AvailableTime; 5 none); Language is the language + 1; the rate plans and the group
// their key (0: any); Enabled 1 enabled, 2 disabled; WIFIAccess 1 allowed, 2 not (0: any).
// The "New" columns read the same way and set what is not 0.

// The conditions joined by " AND "; always at least "UserType = 0".
std::string BuildUsersFilterSql(const TDbRecord& row, const TSqlDialect& d);
// The assignments joined by " , "; empty when the row sets nothing.
std::string BuildUsersUpdateSql(const TDbRecord& row, const TSqlDialect& d);
// The comparison of Relation: "=", ">", "<"; empty for any other value.
std::string RelationOperator(const TDbRecord& row);
// "UPDATE Users SET " + assignments + " Where " + conditions; empty when the row sets
// nothing (then nothing is to run).
std::string UsersAlignmentStatement(const TDbRecord& row, const TSqlDialect& d);

// The current row of an open query as a record (its columns by name).
TDbRecord CurrentRecord(const TDbQuery& query);

}  // namespace qw
