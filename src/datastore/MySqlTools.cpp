#include "datastore/MySqlTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "datastore/OdbcConnection.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

// A value of an option file, quoted: inside double quotes the tools read \\ \" \n \r \t.
std::string OptionValue(const std::string& value) {
  std::string out = "\"";
  for (char ch : value) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += ch;
    }
  }
  return out + "\"";
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!ascii::IsDigit(c)) return false;
  return true;
}

}  // namespace

TMySqlOptionFile::TMySqlOptionFile(const std::string& folder, const std::string& password) {
  if (password.empty()) return;
  std::string tmpl = folder + "/mysql-XXXXXX.cnf";
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) ThrowSystemError("mkstemps(" + tmpl + ")");
  path_ = tmpl;
  std::string content = "[client]\npassword=" + OptionValue(password) + "\n";
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      ThrowSystemError("write(" + path_ + ")", err);
    }
    done += static_cast<size_t>(w);
  }
  std::fill(content.begin(), content.end(), '\0');
  ::close(fd);
}

TMySqlOptionFile::~TMySqlOptionFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> MySqlConnectionArgs(const TDatabaseSettings& settings,
                                             const TMySqlOptionFile& optionFile) {
  if (!ValidUserName(settings.UserNameMySql))
    throw EDatabaseError("Invalid MySQL user name : " + settings.UserNameMySql);
  if (!ValidHostName(settings.ServerNameMySql))
    throw EDatabaseError("Invalid MySQL host : " + settings.ServerNameMySql);
  std::vector<std::string> args;
  // The tools read --defaults-extra-file only as their first argument.
  if (!optionFile.Path().empty()) args.push_back("--defaults-extra-file=" + optionFile.Path());
  args.push_back("--user=" + settings.UserNameMySql);
  args.push_back("--host=" + settings.ServerNameMySql);
  if (!settings.PortMySql.empty()) {
    if (!AllDigits(settings.PortMySql))
      throw EDatabaseError("Invalid MySQL port : " + settings.PortMySql);
    args.push_back("--port=" + settings.PortMySql);
  }
  return args;
}

ProcessResult RunMySqlTool(const std::string& folder, const TDatabaseSettings& settings,
                           std::vector<std::string> argv, const ProcessOptions& options) {
  TMySqlOptionFile optionFile(folder, settings.PasswordMySql);
  std::vector<std::string> args = MySqlConnectionArgs(settings, optionFile);
  argv.insert(argv.begin() + (argv.empty() ? 0 : 1), args.begin(), args.end());
  return RunProcess(argv, options);
}

TMySqlInstallation FindMySqlInstallation() {
  TMySqlInstallation found;
  std::string tool;
  if (FindExecutable("mysqlcheck", &tool)) {
    std::filesystem::path bin = std::filesystem::path(tool).parent_path();
    if (bin.filename() == "bin") found.location = bin.parent_path().string();
  }
  if (TOdbcConnection::DriverInstalled(kMySqlDriver)) found.connector = kMySqlDriver;
  return found;
}

bool IsMySqlInstalled() {
  TMySqlInstallation found = FindMySqlInstallation();
  return !found.location.empty() && !found.connector.empty();
}

std::string MySqlToolPath(const std::string& tool) {
  std::string location = FindMySqlInstallation().location;
  return location.empty() ? tool : location + "/bin/" + tool;
}

std::string DetectSqlServerInstance(const std::string& serverProgram) {
  return ::access(serverProgram.c_str(), X_OK) == 0 ? "MSSQLSERVER" : "";
}

}  // namespace qw
