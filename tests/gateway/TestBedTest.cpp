// The namespace test bed itself: what the gateway tests and the benchmark stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "support/TestBed.h"

namespace qw {
namespace {

std::vector<pid_t> PidsIn(const std::string& ns) {
  ProcessResult r = RunProcess({"ip", "netns", "pids", ns});
  std::vector<pid_t> pids;
  std::istringstream in(r.output);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Router mode with its services: the internet answers web and DNS, a customer behind the
// router reaches the gateway's LAN; down removes every namespace and ends every process
// that ran in them.
TEST(TestBed, RouterModeComesUpWithItsServicesAndGoesAwayWhole) {
  for (const char* tool : {"curl", "dnsmasq", "iperf3"}) {
    if (!FindExecutable(tool) && !FindExecutable(std::string("/usr/sbin/") + tool))
      GTEST_SKIP() << tool << " is not installed";
  }
  auto bed =
      std::make_unique<test::TestBed>(std::vector<std::string>{"--customers", "2", "--router"});
  if (!bed->Why().empty()) GTEST_SKIP() << bed->Why();
  const std::vector<std::string> names = {"inet", "gw", "sw", "rt", "c1", "c2"};
  for (const std::string& name : names)
    EXPECT_TRUE(std::filesystem::exists("/var/run/netns/" + bed->Ns(name))) << name;

  std::string page;
  EXPECT_TRUE(bed->Exec("gw", {"curl", "-s", "--max-time", "20", "http://198.51.100.1/"}, &page));
  EXPECT_EQ(page, "quaywise test bed page\n");
  std::string answer;
  EXPECT_TRUE(bed->Exec("gw", test::TestBed::Lookup("portal.example", "198.51.100.1"), &answer));
  EXPECT_NE(answer.find("Name:\tportal.example\nAddress: 198.51.100.1"), std::string::npos)
      << answer;
  EXPECT_TRUE(bed->Exec("c2", {"busybox", "ping", "-c", "1", "-w", "20", "10.1.2.2"}));
  // The gateway has exactly its two adapters (and loopback).
  std::string links;
  bed->Exec("gw", {"ip", "-o", "link", "show"}, &links);
  EXPECT_NE(links.find(" wan0@"), std::string::npos) << links;
  EXPECT_NE(links.find(" lan0@"), std::string::npos) << links;
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 3) << links;

  const std::vector<pid_t> services = PidsIn(bed->Ns("inet"));
  EXPECT_GE(services.size(), 3u) << "web server, DNS and iperf3";
  const std::string gw = bed->Ns("gw");
  bed.reset();
  for (const std::string& name : names)
    EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + gw.substr(0, gw.size() - 2) + name));
  for (pid_t pid : services) EXPECT_FALSE(ProcessRunning(pid)) << pid;
}

}  // namespace
}  // namespace qw
