#include "gateway/DHCPServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/Process.h"
#include "support/DataFolder.h"
#include "support/DhcpRawClient.h"
#include "support/TempDir.h"
#include "support/TestBed.h"

namespace qw {
namespace {

TDHCPServer Configured(const std::string& folder) {
  TDHCPServer dhcp(folder);
  dhcp.StartOctet = 50;
  dhcp.SubnetPrefix = "10.1.2";
  dhcp.ServerAddress = "10.1.2.1";
  dhcp.FirstDNS = "10.1.2.7";
  dhcp.SecondDNS = "10.1.2.8";
  return dhcp;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // A file read while it is written may end inside a line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

TEST(DHCPServer, TheConfigurationHoldsPoolLeaseMaskRouterNextServerAndDns) {
  test::TempDir dir;
  TDHCPServer dhcp = Configured(dir.Path());
  const std::string c = dhcp.BuildConfig();
  EXPECT_TRUE(HasLine(c, "dhcp-range=10.1.2.50,10.1.2.254,255.255.255.0,3600")) << c;
  EXPECT_TRUE(HasLine(c, "listen-address=10.1.2.1")) << c;
  EXPECT_TRUE(HasLine(c, "dhcp-option=option:router,10.1.2.1")) << c;
  EXPECT_TRUE(HasLine(c, "dhcp-boot=,,10.1.2.1")) << c;
  EXPECT_TRUE(HasLine(c, "dhcp-option=option:dns-server,10.1.2.7,10.1.2.8")) << c;
  EXPECT_TRUE(HasLine(c, "port=0")) << c;
  EXPECT_TRUE(HasLine(c, "dhcp-leasefile=" + dir.Path() + "/dhcpDb.leases")) << c;
  EXPECT_TRUE(HasLine(c, "pid-file=" + dir.Path() + "/dnsmasq-dhcp.pid")) << c;

  // A blank second DNS server leaves only the first; none at all sends no DNS option.
  dhcp.SecondDNS = "   ";
  EXPECT_TRUE(HasLine(dhcp.BuildConfig(), "dhcp-option=option:dns-server,10.1.2.7"));
  dhcp.FirstDNS.clear();
  dhcp.SecondDNS.clear();
  EXPECT_EQ(dhcp.BuildConfig().find("dns-server"), std::string::npos);
  // Values are written back in their canonical form, blanks around them dropped.
  dhcp.SubnetPrefix = " 192.168.0 ";
  dhcp.ServerAddress = "192.168.0.1 ";
  dhcp.StartOctet = 254;
  EXPECT_TRUE(
      HasLine(dhcp.BuildConfig(), "dhcp-range=192.168.0.254,192.168.0.254,255.255.255.0,3600"));
}

TEST(DHCPServer, NoSettingCanAddALineOrABadValue) {
  test::TempDir dir;
  struct Case {
    const char* what;
    void (*set)(TDHCPServer&);
  };
  const std::vector<Case> cases = {
      {"start octet 0", [](TDHCPServer& d) { d.StartOctet = 0; }},
      {"start octet 255", [](TDHCPServer& d) { d.StartOctet = 255; }},
      {"start octet negative", [](TDHCPServer& d) { d.StartOctet = -3; }},
      {"prefix with a fourth octet", [](TDHCPServer& d) { d.SubnetPrefix = "10.1.2.3"; }},
      {"prefix 0.0.0 plus text", [](TDHCPServer& d) { d.SubnetPrefix = "10.1.x"; }},
      {"prefix octet above 255", [](TDHCPServer& d) { d.SubnetPrefix = "10.1.256"; }},
      {"prefix empty", [](TDHCPServer& d) { d.SubnetPrefix = ""; }},
      {"address with a line", [](TDHCPServer& d) { d.ServerAddress = "10.1.2.1\ndhcp-script=/x"; }},
      {"address empty", [](TDHCPServer& d) { d.ServerAddress = ""; }},
      {"address a host name", [](TDHCPServer& d) { d.ServerAddress = "gateway.lan"; }},
      {"dns with a line", [](TDHCPServer& d) { d.FirstDNS = "8.8.8.8\nconf-file=/tmp/x"; }},
      {"dns with a second value", [](TDHCPServer& d) { d.SecondDNS = "8.8.8.8,1.1.1.1"; }},
      {"dns with a comment", [](TDHCPServer& d) { d.SecondDNS = "8.8.4.4 #"; }},
      {"dns with leading zeros", [](TDHCPServer& d) { d.FirstDNS = "010.001.002.003"; }},
  };
  for (const Case& c : cases) {
    TDHCPServer dhcp = Configured(dir.Path());
    c.set(dhcp);
    EXPECT_THROW(dhcp.BuildConfig(), EDHCPSetting) << c.what;
  }
  TDHCPServer badFolder = Configured(dir.Path() + "/a\nb");
  EXPECT_THROW(badFolder.BuildConfig(), EDHCPSetting);
}

TEST(DHCPServer, ARefusedValueWritesNothingAndStartRefusesToServeAStaleFile) {
  test::ScopedDataFolder data;
  TDHCPServer dhcp = Configured("");
  ASSERT_TRUE(dhcp.WriteIni());
  const std::string good = test::ReadFile(dhcp.ConfigPath());
  EXPECT_EQ(std::filesystem::status(dhcp.ConfigPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  dhcp.FirstDNS = "1.2.3.4\nport=53";
  EXPECT_FALSE(dhcp.WriteIni());
  EXPECT_EQ(test::ReadFile(dhcp.ConfigPath()), good);
  EXPECT_NE(data.Log().find("DCHPDNSServer1 is not an IPv4 address"), std::string::npos)
      << data.Log();
  if (FindExecutable("dnsmasq") || FindExecutable("/usr/sbin/dnsmasq")) {
    EXPECT_THROW(dhcp.Start(), std::runtime_error);
  }
  EXPECT_FALSE(dhcp.RunningPid().has_value());
}

// A pid file whose pid now belongs to another program (or to our own test process) never
// gets it signalled.
TEST(DHCPServer, StopSignalsNoStrangerNamedByAStalePidFile) {
  test::TempDir dir;
  TDHCPServer dhcp = Configured(dir.Path());
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  for (pid_t stale : {child, ::getpid()}) {
    test::PutFile(dir, TDHCPServer::kPidName, std::to_string(stale) + "\n");
    EXPECT_FALSE(dhcp.RunningPid().has_value());
    dhcp.Stop();
    EXPECT_FALSE(std::filesystem::exists(dhcp.PidPath()));
  }
  ::usleep(50000);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the stranger was signalled";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The real thing on the test bed: our configuration, started by our control inside the
// gateway's namespace, gives a customer a lease from the pool with our router, next server
// and DNS servers; Stop ends the daemon.
TEST(DHCPServer, ACustomerOfTheTestBedGetsALeaseFromThePool) {
  std::string dnsmasq;
  if (!FindExecutable("dnsmasq", &dnsmasq) && !FindExecutable("/usr/sbin/dnsmasq", &dnsmasq))
    GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
  test::ScopedDataFolder data;
  test::TestBed bed({"--customers", "2", "--no-services"});
  if (!bed.Why().empty()) GTEST_SKIP() << bed.Why();

  auto first = std::make_unique<TDHCPServer>(Configured(""));
  TDHCPServer& dhcp = *first;
  dhcp.StartOctet = 200;
  ASSERT_TRUE(bed.Enter("gw"));
  ASSERT_NO_THROW(dhcp.Start()) << data.Log();
  bed.Leave();
  const std::optional<pid_t> pid = dhcp.RunningPid();
  ASSERT_TRUE(pid.has_value());

  for (int customer : {1, 2}) {
    std::map<std::string, std::string> lease = bed.Lease(customer);
    ASSERT_FALSE(lease.empty()) << "customer " << customer << " got no lease";
    const std::string ip = lease["ip"];
    ASSERT_EQ(ip.rfind("10.1.2.", 0), 0u) << ip;
    const int octet = std::stoi(ip.substr(7));
    EXPECT_GE(octet, 200) << ip;
    EXPECT_LE(octet, 254) << ip;
    EXPECT_EQ(lease["router"], "10.1.2.1");
    EXPECT_EQ(lease["siaddr"], "10.1.2.1");
    EXPECT_EQ(lease["subnet"], "255.255.255.0");
    EXPECT_EQ(lease["dns"], "10.1.2.7 10.1.2.8");
    EXPECT_EQ(lease["lease"], "3600");
    // The lease works: the customer reaches the gateway with it.
    EXPECT_TRUE(bed.Exec("c" + std::to_string(customer),
                         {"busybox", "ping", "-c", "1", "-w", "20", "10.1.2.1"}));
    EXPECT_NE(test::ReadFile(dhcp.LeasePath()).find(" " + ip + " "), std::string::npos);
  }

  // Destroying the control leaves the daemon running; the next start (of a new control
  // on the same data folder) stops it first: one daemon, new settings.
  first.reset();
  EXPECT_TRUE(ProcessRunning(*pid));
  TDHCPServer next = Configured("");
  next.StartOctet = 100;
  ASSERT_TRUE(bed.Enter("gw"));
  ASSERT_NO_THROW(next.Start());
  bed.Leave();
  EXPECT_FALSE(ProcessRunning(*pid));
  const std::optional<pid_t> second = next.RunningPid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *pid);
  EXPECT_TRUE(HasLine(test::ReadFile(next.ConfigPath()),
                      "dhcp-range=10.1.2.100,10.1.2.254,255.255.255.0,3600"));

  next.Stop();
  EXPECT_FALSE(ProcessRunning(*second));
  EXPECT_FALSE(next.RunningPid().has_value());
}

struct LeaseLine {
  long long expiry = 0;
  std::string ip;
};

// The lease file's lines: "expiry mac ip name client-id".
std::vector<LeaseLine> LeaseLines(const std::string& path) {
  std::vector<LeaseLine> out;
  for (const std::string& line : Lines(test::ReadFile(path))) {
    std::istringstream in(line);
    LeaseLine l;
    std::string mac;
    if (in >> l.expiry >> mac >> l.ip) out.push_back(l);
  }
  return out;
}

// A device sending DHCPREQUESTs under 410 made-up hardware addresses takes at most the pool
// (205 addresses from .50), each for the lease time and no longer: the bound the README
// gives. A restart keeps the leases, so a real device keeps its address.
TEST(DHCPServer, MadeUpRequestsHoldThePoolForTheLeaseTimeAndLeasesSurviveARestart) {
  std::string dnsmasq;
  if (!FindExecutable("dnsmasq", &dnsmasq) && !FindExecutable("/usr/sbin/dnsmasq", &dnsmasq))
    GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
  test::ScopedDataFolder data;
  test::TestBed bed({"--customers", "2", "--no-services"});
  if (!bed.Why().empty()) GTEST_SKIP() << bed.Why();
  TDHCPServer dhcp = Configured("");
  ASSERT_TRUE(bed.Enter("gw"));
  ASSERT_NO_THROW(dhcp.Start()) << data.Log();
  bed.Leave();
  const std::string first = bed.Lease(1)["ip"];
  ASSERT_FALSE(first.empty()) << "customer 1 got no lease";

  ASSERT_TRUE(bed.Enter("c2"));
  {
    test::DhcpRawClient hostile("eth0");
    bed.Leave();
    ASSERT_TRUE(hostile.Valid());
    for (uint32_t i = 0; i < 410; ++i) {
      const std::array<uint8_t, 6> mac = {
          0x02, 0x51, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      ASSERT_TRUE(
          hostile.Request(mac, "10.1.2." + std::to_string(50 + i % 205), "10.1.2.1", 0x5100 + i));
      if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Until the daemon has written what it granted (the file stops growing).
  size_t count = 0;
  for (int wait = 0; wait < 50; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = LeaseLines(dhcp.LeasePath()).size();
    if (now == count && now > 1) break;
    count = now;
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::vector<LeaseLine> leases = LeaseLines(dhcp.LeasePath());
  std::printf("410 made-up requests hold %zu leases of the pool of 205\n", leases.size());
  EXPECT_GT(leases.size(), 100u) << "the made-up requests took no addresses: the test sent none";
  EXPECT_LE(leases.size(), 205u);
  for (const LeaseLine& l : leases) {
    EXPECT_LE(l.expiry, now + dhcp.LeaseTime + 5) << l.ip;
    const int octet = std::stoi(l.ip.substr(l.ip.rfind('.') + 1));
    EXPECT_GE(octet, 50) << l.ip;
  }

  // A restart (the server's, or a killed run's next start) keeps what was leased.
  dhcp.Stop();
  ASSERT_TRUE(bed.Enter("gw"));
  ASSERT_NO_THROW(dhcp.Start()) << data.Log();
  bed.Leave();
  EXPECT_EQ(LeaseLines(dhcp.LeasePath()).size(), leases.size());
  EXPECT_EQ(bed.Lease(1)["ip"], first);
  dhcp.Stop();
}

// A program that does not start, or ends at once, is a reported failure with its reason,
// never a silent success.
TEST(DHCPServer, AStartThatFailsSaysWhy) {
  test::TempDir dir;
  struct Case {
    std::string program;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{{"/nonexistent/dnsmasq", "is not installed"},
                                         {"false", "not started: exit code 1"},
                                         {"true", "not started: it ended at once"}}) {
    TDHCPServer dhcp(dir.Path(), c.program);
    dhcp.StartOctet = 50;
    dhcp.SubnetPrefix = "10.1.2";
    dhcp.ServerAddress = "10.1.2.1";
    try {
      dhcp.Start();
      ADD_FAILURE() << c.program << " counted as started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

// Another dnsmasq (same program, another configuration) is not ours to stop, even when our
// pid file names it.
TEST(DHCPServer, StopLeavesAnotherDnsmasqAlone) {
  std::string dnsmasq;
  if (!FindExecutable("dnsmasq", &dnsmasq) && !FindExecutable("/usr/sbin/dnsmasq", &dnsmasq))
    GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
  test::TempDir first, second;
  test::ScopedDataFolder data;
  test::TestBed bed({"--customers", "1", "--no-services"});
  if (!bed.Why().empty()) GTEST_SKIP() << bed.Why();
  TDHCPServer other = Configured(first.Path());
  TDHCPServer dhcp = Configured(second.Path());
  ASSERT_TRUE(bed.Enter("gw"));
  ASSERT_NO_THROW(other.Start());
  bed.Leave();
  const std::optional<pid_t> pid = other.RunningPid();
  ASSERT_TRUE(pid.has_value());
  test::PutFile(second, TDHCPServer::kPidName, std::to_string(*pid));
  EXPECT_FALSE(dhcp.RunningPid().has_value());
  dhcp.Stop();
  EXPECT_TRUE(ProcessRunning(*pid));
  other.Stop();
  EXPECT_FALSE(ProcessRunning(*pid));
}

}  // namespace
}  // namespace qw
