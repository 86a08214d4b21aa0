#include "gateway/DHCPServer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/ServerLock.h"
#include "gateway/PacketHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileWrite.h"
#include "platform/Process.h"

namespace qw {

namespace {

std::string Trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && ascii::IsSpace(text[b])) ++b;
  while (e > b && ascii::IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A dotted IPv4 address of four decimal groups, each 0..255 without leading zeros (what
// inet_pton takes), given back in its canonical form. Raises naming the setting.
std::string CheckedAddress(const char* setting, const std::string& value) {
  const std::string text = Trimmed(value);
  in_addr parsed{};
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    throw EDHCPSetting(std::string(setting) + " is not an IPv4 address: \"" + value + "\"");
  return IPToStr(ntohl(parsed.s_addr));
}

// "a.b.c": the first three octets of the LAN.
std::string CheckedPrefix(const std::string& value) {
  const std::string text = Trimmed(value);
  in_addr parsed{};
  const std::string whole = text + ".0";
  if (text.empty() || ::inet_pton(AF_INET, whole.c_str(), &parsed) != 1)
    throw EDHCPSetting("the LAN prefix is not three octets: \"" + value + "\"");
  const std::string canonical = IPToStr(ntohl(parsed.s_addr));
  return canonical.substr(0, canonical.size() - 2);
}

// A file path goes into the configuration as it is: no line end, no control character,
// nothing dnsmasq would read as a quote or a comment.
void CheckPath(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '#' || c == '\\')
      throw EDHCPSetting("the data folder cannot be written into the DHCP configuration: \"" +
                         path + "\"");
}

bool WaitUntilGone(pid_t pid, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TDHCPServer::TDHCPServer(std::string folder, std::string program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

std::string TDHCPServer::Folder() const {
  return folder_.empty() ? GetDataFolder() : folder_;
}

std::string TDHCPServer::ProgramPath() const {
  std::string full;
  if (!FindExecutable(program_, &full) &&
      !(program_.find('/') == std::string::npos && FindExecutable("/usr/sbin/" + program_, &full)))
    throw std::runtime_error("the DHCP server program " + program_ + " is not installed");
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(full, ec);
  return ec ? full : canonical.string();
}

std::string TDHCPServer::BuildConfig() const {
  if (StartOctet < 1 || StartOctet > 254)
    throw EDHCPSetting("DHCPStartIP is not between 1 and 254: " + std::to_string(StartOctet));
  const std::string prefix = CheckedPrefix(SubnetPrefix);
  const std::string server = CheckedAddress("the LAN address", ServerAddress);
  std::vector<std::string> dns;
  if (!Trimmed(FirstDNS).empty()) dns.push_back(CheckedAddress("DCHPDNSServer1", FirstDNS));
  if (!Trimmed(SecondDNS).empty()) dns.push_back(CheckedAddress("DCHPDNSServer2", SecondDNS));
  CheckPath(Folder());
  const std::string lease = std::to_string(LeaseTime);

  std::string c;
  c += "# Written by QuaywiseServer at every start of the gateway; changes are lost.\n";
  c += "# DHCP only: no DNS service, no other configuration read.\n";
  c += "port=0\n";
  c += "no-resolv\n";
  c += "no-hosts\n";
  c += "bind-interfaces\n";
  c += "listen-address=" + server + "\n";
  c += "dhcp-range=" + prefix + "." + std::to_string(StartOctet) + "," + prefix +
       ".254,255.255.255.0," + lease + "\n";
  c += "dhcp-option=option:router," + server + "\n";
  if (!dns.empty()) {
    c += "dhcp-option=option:dns-server," + dns[0];
    if (dns.size() > 1) c += "," + dns[1];
    c += "\n";
  }
  // NetBIOS node type 8 (hybrid), as the LAN's clients were always told.
  c += "dhcp-option=46,8\n";
  // The next server (siaddr) is this server.
  c += "dhcp-boot=,," + server + "\n";
  c += "dhcp-authoritative\n";
  c += "dhcp-leasefile=" + LeasePath() + "\n";
  c += "pid-file=" + PidPath() + "\n";
  return c;
}

bool TDHCPServer::WriteIni() {
  ServerLockGuard lock(ServerLock());
  try {
    WriteFileAtomically(ConfigPath(), BuildConfig(), 0600);
    return true;
  } catch (const std::exception& e) {
    LogQuietly(std::string("DHCP server configuration not written: ") + e.what());
    return false;
  }
}

void TDHCPServer::Start() {
  Stop();
  const std::string program = ProgramPath();
  if (!WriteIni()) throw std::runtime_error("the DHCP server configuration could not be written");
  // The lease file is kept: devices keep their addresses across a restart, and leases
  // taken before it still expire in their time.
  std::error_code ec;
  std::filesystem::remove(PidPath(), ec);

  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(kStartWaitMs);
  // The program forks away once it serves; its daemon closes what it inherited.
  ProcessResult r = RunProcess({program, "--conf-file=" + ConfigPath()}, options);
  if (!r.started) throw std::runtime_error("DHCP server not started: " + r.error);
  if (!r.exited || r.exitCode != 0) {
    std::string why = Trimmed(r.output);
    if (why.empty())
      why = r.timedOut ? "no answer in time" : "exit code " + std::to_string(r.exitCode);
    throw std::runtime_error("DHCP server not started: " + why);
  }
  if (!RunningPid()) throw std::runtime_error("DHCP server not started: it ended at once");
}

bool TDHCPServer::IsOurs(pid_t pid) const {
  if (!ProcessRunning(pid)) return false;
  std::string program;
  try {
    program = ProgramPath();
  } catch (const std::exception&) {
    return false;
  }
  if (ProcessExecutable(pid) != program) return false;
  const std::string option = "--conf-file=" + ConfigPath();
  for (const std::string& arg : ProcessArguments(pid))
    if (arg == option) return true;
  return false;
}

std::optional<pid_t> TDHCPServer::RunningPid() const {
  std::optional<pid_t> pid = ReadPidFile(PidPath());
  if (pid && IsOurs(*pid)) return pid;
  return std::nullopt;
}

void TDHCPServer::Stop() {
  std::optional<pid_t> pid = RunningPid();
  if (pid) {
    ::kill(*pid, SIGTERM);
    if (!WaitUntilGone(*pid, kWaitMs)) {
      // Checked again: it may have ended and its pid been taken meanwhile.
      if (IsOurs(*pid)) ::kill(*pid, SIGKILL);
      WaitUntilGone(*pid, kWaitMs);
    }
  }
  std::error_code ec;
  std::filesystem::remove(PidPath(), ec);
}

}  // namespace qw
