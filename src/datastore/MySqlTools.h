#pragma once

#include <string>
#include <vector>

#include "CommonQuaywise/DatabaseSettings.h"
#include "platform/Process.h"

namespace qw {

// The MySQL client tools (mysql, mysqldump, mysqlcheck of mariadb-client), started
// without a shell. The password reaches them through an option file, never the command
// line.

// A [client] option file holding the password: created with mode 0600 in folder (a fresh
// name), deleted by the destructor. Without a password no file is written (Path empty).
class TMySqlOptionFile {
 public:
  TMySqlOptionFile(const std::string& folder, const std::string& password);
  ~TMySqlOptionFile();
  TMySqlOptionFile(const TMySqlOptionFile&) = delete;
  TMySqlOptionFile& operator=(const TMySqlOptionFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The connection arguments of the tools (MySqlConnectionArgs): the option file first
// when there is one, then --user, --host and --port. Raises EDatabaseError when the
// user, host or port would not be taken as they are (ValidUserName, ValidHostName,
// digits).
std::vector<std::string> MySqlConnectionArgs(const TDatabaseSettings& settings,
                                             const TMySqlOptionFile& optionFile);

// Runs a tool (its name or path first in argv, then its own arguments) with the
// connection arguments of settings put right after the program name; the option file
// lives in folder while the tool runs.
ProcessResult RunMySqlTool(const std::string& folder, const TDatabaseSettings& settings,
                           std::vector<std::string> argv, const ProcessOptions& options = {});

// The database servers' tools installed on this computer. MySQL: the location is the
// folder whose "bin" holds mysqlcheck (mariadb-client), the connector the installed ODBC
// driver's name; each empty when missing.
struct TMySqlInstallation {
  std::string location;
  std::string connector;
};
TMySqlInstallation FindMySqlInstallation();
// Both the tools and the connector are there.
bool IsMySqlInstalled();
// A tool of the installation ("mysqldump"): in the bin folder of its location, or the
// bare name (searched in PATH) when there is no location.
std::string MySqlToolPath(const std::string& tool);
// The instance of a SQL Server installed on this computer ("MSSQLSERVER", the default
// instance of SQL Server for Linux); empty when there is none.
std::string DetectSqlServerInstance(const std::string& serverProgram = "/opt/mssql/bin/sqlservr");

}  // namespace qw
