// The real server as the hotspot gateway of the namespace test bed, at its start and stop:
// a DNS that cannot be reached (the bed's internet namespace forwards nothing, so the
// machine's resolver gets no answer) holds neither the command port nor the stop, and the
// walled garden's names that fail are logged once; dnsmasq ends with the server, and one
// left by a killed run is stopped at the next start.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gateway/DHCPServer.h"
#include "gateway/GatewayBedServer.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/Occurrences.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class GatewayStartOnTheTestBed : public test::GatewayBedServer {
 protected:
  // The gateway's settings with these walled-garden names.
  void WriteSettingsWithGarden(const std::string& hosts) {
    WriteGatewaySettings(1);
    std::string ini = test::ReadFile(Data("QuaywiseServer.ini"));
    const std::string blank = "HostsAllowed=\r\n";
    ini.replace(ini.find(blank), blank.size(), "HostsAllowed=" + hosts + "\r\n");
    test::WriteFile(Data("QuaywiseServer.ini"), ini);
  }
  std::optional<pid_t> DnsmasqPid() {
    std::optional<pid_t> pid = ReadPidFile(Data(TDHCPServer::kPidName));
    if (pid && ProcessRunning(*pid)) return pid;
    return std::nullopt;
  }
  double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }
};

TEST_F(GatewayStartOnTheTestBed, AnUnreachableDnsHoldsNeitherTheCommandPortNorTheStop) {
  WriteSettingsWithGarden("pay.garden.example, www.bank-garden.example");
  const auto began = SteadyClock::now();
  auto server = Start();
  auto c = test::FrameClient::ConnectWithin(CommandPort(), 60s);
  const double listening = Seconds(SteadyClock::now() - began);
  ASSERT_TRUE(c.has_value()) << Log() << Output();
  c->Close();
  // Before, each name was looked up one after another at the start: some 30 s per name
  // with this resolver, a minute for these two. The start now waits for none (2 s in the
  // plain build, 7 s seen on busy cores): the bound only tells one from the other.
  EXPECT_LT(listening, 45.0) << Log();
  std::printf("command port listening %.2f s after the start\n", listening);

  // The names are tried meanwhile and fail: each is logged once.
  const bool logged = test::WaitUntil(
      [&] {
        return Log().find("\"www.bank-garden.example\" does not resolve") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(logged) << Log();
  const auto stopping = SteadyClock::now();
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(30s);
  const double stopped = Seconds(SteadyClock::now() - stopping);
  ASSERT_TRUE(status.has_value()) << "the server did not stop";
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
  EXPECT_LT(stopped, 20.0) << "the stop waited for a look-up (30 s)";
  std::printf("stopped %.2f s after SIGTERM\n", stopped);
  const std::string log = Log();
  EXPECT_EQ(test::Occurrences(log, "\"pay.garden.example\" does not resolve"), 1u) << log;
  EXPECT_EQ(test::Occurrences(log, "\"www.bank-garden.example\" does not resolve"), 1u) << log;
}

TEST_F(GatewayStartOnTheTestBed, DnsmasqEndsWithTheServerAndAKilledRunsIsStoppedAtTheNextStart) {
  WriteSettingsWithGarden("");
  auto first = Start();
  {
    test::FrameClient c = Connect(*first);
    ASSERT_TRUE(c.Valid());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return DnsmasqPid().has_value(); }, 120s)) << Log();
  const pid_t stale = *DnsmasqPid();
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitForExit(30s).has_value());
  EXPECT_TRUE(ProcessRunning(stale));  // nothing of the server could stop it

  auto second = Start();
  {
    test::FrameClient c = Connect(*second);
    ASSERT_TRUE(c.Valid());
  }
  ASSERT_TRUE(test::WaitUntil([&] { return DnsmasqPid().has_value(); }, 120s)) << Log();
  const pid_t fresh = *DnsmasqPid();
  EXPECT_NE(fresh, stale);
  EXPECT_FALSE(ProcessRunning(stale)) << "the killed run's dnsmasq still runs";

  Stop(*second);
  EXPECT_FALSE(ProcessRunning(fresh)) << "dnsmasq outlived the server";
}

}  // namespace
}  // namespace qw
