#include "platform/ServiceUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/AsciiText.h"
#include "platform/FileWrite.h"
#include "platform/Process.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

void ReplaceAllIn(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// systemd unit values: a line break would start a new key, so none may pass.
std::string UnitValue(const std::string& value) {
  return ascii::WithoutLineBreaks(value);
}

// ExecStart= takes a quoted word when the path has blanks.
std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : UnitValue(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Systemctl(const std::vector<std::string>& args) {
  if (!SystemdRunning()) return;
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(30000);
  RunProcess(argv, options);
}

}  // namespace

std::string SystemdUnitFolder() {
  const char* dir = ::getenv("QUAYWISE_SYSTEMD_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string UnitFilePath(const std::string& serviceName) {
  return SystemdUnitFolder() + "/" + serviceName + ".service";
}

std::string RenderServiceUnit(const std::string& unitTemplate, const ServiceUnitInfo& info) {
  std::string text = unitTemplate;
  ReplaceAllIn(text, "@DISPLAY_NAME@", UnitValue(info.displayName));
  ReplaceAllIn(text, "@DESCRIPTION@", UnitValue(info.description));
  ReplaceAllIn(text, "@EXECUTABLE@", QuotedPath(info.executable));
  ReplaceAllIn(text, "@DATABASE_UNIT@",
               info.databaseUnit.empty() ? std::string() : " " + UnitValue(info.databaseUnit));
  std::string env;
  if (!info.dataRoot.empty())
    env = "Environment=\"QUAYWISE_APPDATA=" + UnitValue(info.dataRoot) + "\"\n";
  ReplaceAllIn(text, "@ENVIRONMENT@\n", env);
  return text;
}

void InstallServiceUnit(const std::string& unitText, const std::string& serviceName) {
  WriteFileAtomically(UnitFilePath(serviceName), unitText, 0644);
  Systemctl({"daemon-reload"});
  Systemctl({"enable", serviceName + ".service"});
}

bool UninstallServiceUnit(const std::string& serviceName) {
  Systemctl({"disable", serviceName + ".service"});
  std::string path = UnitFilePath(serviceName);
  if (::unlink(path.c_str()) < 0) {
    if (errno == ENOENT) return false;
    ThrowSystemError("unlink(" + path + ")");
  }
  Systemctl({"daemon-reload"});
  return true;
}

bool SystemdRunning() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemIsShuttingDown() {
  if (!SystemdRunning()) return false;
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  ProcessResult r = RunProcess({"systemctl", "is-system-running"}, options);
  return r.output.rfind("stopping", 0) == 0;
}

}  // namespace qw
