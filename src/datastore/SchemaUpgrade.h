#pragma once

#include <string>

namespace qw {

class TdmDBCommon;

// The schema upgrade run at every start once the connection is open: brings a database
// made by an older version to the schema catalogue. Each change is tested and made on its
// own (a column is added only when missing, and the statement that adds it also gives the
// existing rows their value), so an upgrade stopped half way completes at the next start,
// and a second start runs only the first statement. Every statement goes through ExecSQL:
// a failure is logged there and raised, except for the MySQL column rename, whose failure
// is ignored. At the end the connection lets its kept statements go: one prepared before
// may describe a table as it was.
void AggiornaFormatoArchivi(TdmDBCommon& db);

// SQL Server: the batch that drops the default constraint of a column (none: nothing).
std::string DropSqlServerConstraintSql(const std::string& table, const std::string& column);
void DropSqlServerConstraint(TdmDBCommon& db, const std::string& table, const std::string& column);

}  // namespace qw
