#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qw {

// A DHCP setting that cannot go into the server's configuration as it stands; what() names
// the setting and its value.
class EDHCPSetting : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs the DHCP server of the customers' LAN (access-point mode): dnsmasq with DNS off and
// a configuration generated in the data folder, serving the pool
// "prefix.StartOctet - prefix.254" with a /24 mask, the lease time, this server's LAN
// address as bound address, router and next server, and up to two DNS servers.
//
// Every value is checked as an address or a number and written back from what was read,
// so no setting can add a line to the file. The daemon is started with an argument vector
// (no shell) and found again through its pid file; before it is signalled /proc must show
// that the pid still runs our program with our configuration, so a stale pid file never
// makes us signal a stranger.
//
// Destroying the object leaves the daemon running (the next start stops it first, also
// one left by a killed run); the gateway's machine stops it when it goes. The gateway
// drives it from the engine thread; WriteIni takes ServerLock.
class TDHCPServer {
 public:
  static constexpr const char* kConfigName = "dnsmasq-dhcp.conf";
  static constexpr const char* kLeaseName = "dhcpDb.leases";
  static constexpr const char* kPidName = "dnsmasq-dhcp.pid";
  // How long the program may take to start (it returns once it serves: the wait ends
  // then, so a busy machine's slow start is waited out), and to stop.
  static constexpr int kStartWaitMs = 60000;
  static constexpr int kWaitMs = 10000;

  // folder: where the files live; empty means the data folder as of each call.
  // program: the dnsmasq executable, searched in PATH and then /usr/sbin.
  explicit TDHCPServer(std::string folder = {}, std::string program = "dnsmasq");

  int32_t StartOctet = 0;          // 1..254
  const int32_t LeaseTime = 3600;  // seconds
  std::string SubnetPrefix;        // "10.1.2"
  std::string ServerAddress;       // "10.1.2.1"
  std::string FirstDNS;            // empty: none
  std::string SecondDNS;           // empty: none

  // The configuration text; raises EDHCPSetting for a value that is not what it must be.
  std::string BuildConfig() const;

  // Writes the configuration; takes ServerLock. A refused value or a file that cannot be
  // written is logged at level 0 and gives false; nothing is thrown.
  bool WriteIni();

  // Stops ours when it runs, writes the configuration and starts the program on the
  // leases it kept. Raises std::runtime_error with the reason when the configuration could not be
  // written (a stale one is never served) or the program did not start.
  void Start();

  // Stops the daemon that our pid file names, after checking it is ours; SIGTERM, then
  // SIGKILL when it has not ended within kWaitMs. Nothing when none of ours runs.
  void Stop();

  // The pid of our daemon when it runs.
  std::optional<pid_t> RunningPid() const;

  std::string ConfigPath() const { return Folder() + "/" + kConfigName; }
  std::string LeasePath() const { return Folder() + "/" + kLeaseName; }
  std::string PidPath() const { return Folder() + "/" + kPidName; }

 private:
  std::string Folder() const;
  // The program's resolved path; raises when it is not installed.
  std::string ProgramPath() const;
  bool IsOurs(pid_t pid) const;

  std::string folder_;
  std::string program_;
};

}  // namespace qw
