#pragma once

#include <string>
#include <vector>

namespace qw {

class TdmDBCommon;

// Compaction and repair of the database of the configured kind (CompactDatabase): the
// console's compaction request and the seed of an empty database run it, inside
// ServerLock (taken here too), after the consoles were asked to close.
//   embedded    both files are vacuumed through the connection (opened quietly when it
//               is closed; outside a transaction), then PRAGMA integrity_check must
//               answer "ok": else the problems are logged at level 0 and EDatabaseError
//               raised;
//   MySQL       mysqlcheck --repair runs on the database (at most ToolTimeoutSeconds;
//               password in its option file). An engine that does not repair (InnoDB's
//               "doesn't support repair") is no failure; an "error" line, an exit status
//               other than 0 or a timeout is logged at level 0 and raised as
//               EDatabaseError;
//   SQL Server  on the open connection (opened when closed), without a transaction: the
//               database set single-user, shrunk, checked with repair, and always set
//               multi-user again, even when a statement before failed.
// Afterwards, whatever happened: without reconnect the connection is closed (embedded,
// MySQL); with it, it is open (opened again quietly, creating nothing, if it was not).
// Other failures are raised as they come.
void CompactDatabase(TdmDBCommon& db, bool reconnect);

// The statements of SQL Server's compaction in their order; the last one (multi-user)
// runs whatever happened to the others.
std::vector<std::string> SqlServerCompactionStatements(const std::string& database);
// The mysqlcheck command without its connection arguments (RunMySqlTool adds them).
std::vector<std::string> MySqlCheckCommand(const std::string& tool, const std::string& database);
// The lines of mysqlcheck's output that report a failure ("error : ..."); its notes (an
// engine that does not repair) are not among them.
std::vector<std::string> MySqlCheckErrors(const std::string& output);

}  // namespace qw
