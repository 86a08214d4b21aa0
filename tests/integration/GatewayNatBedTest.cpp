// The real server's address translation and forwarding on the namespace test bed, as two
// customers and a hostile device meet them: connections that stay idle, customers whose
// exchanges collide, the ICMP errors that come back, TTL and hops, LAN chatter kept in, a
// device that is not logged in sending bodies and floods. The customers pass as white-
// listed devices (no login needed); the third device is blocked. Probes of the bed are
// tests/support/netbed_probe.py run in a namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/GatewayBedServer.h"
#include "support/FrameClient.h"
#include "support/SourceDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::ReadFile;
using test::SourceDir;
using test::WriteFile;

// A packet the capture saw.
struct Seen {
  std::string source, destination;
  int protocol = 0, port = 0, payload = 0;
};

std::vector<Seen> ParseCapture(const std::string& text) {
  std::vector<Seen> seen;
  std::istringstream in(text);
  Seen s;
  while (in >> s.source >> s.destination >> s.protocol >> s.port >> s.payload) seen.push_back(s);
  return seen;
}

// A field of one of iperf3's JSON totals; 0 when missing.
double IperfReceivedBits(const std::string& json) {
  std::smatch m;
  if (!std::regex_search(
          json, m,
          std::regex("\"sum_received\":\\s*\\{[^}]*?\"bits_per_second\":\\s*([0-9.eE+]+)")))
    return 0;
  return std::stod(m[1].str());
}

class GatewayNatOnTheTestBed : public test::GatewayBedServer {
 protected:
  static constexpr const char* kPublic = "198.51.100.2";

  std::vector<std::string> Probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", SourceDir() + "/tests/support/netbed_probe.py"});
    return args;
  }
  std::string Run(const std::string& ns, const std::vector<std::string>& args) {
    std::string out;
    bed_->Exec(ns, Probe(args), &out);
    return out;
  }

  // What the internet side's adapter sees until EndCapture, captured in the background;
  // returns once the capture listens (python starts slowly on a busy machine).
  std::thread CaptureInternetSide(std::string& captured) {
    const std::string ready = Data("capture-ready");
    std::filesystem::remove(ready);
    std::filesystem::remove(Data("capture-stop"));
    std::thread capture([this, &captured, ready] {
      captured = Run("inet", {"capture", "inet0", "90", ready, Data("capture-stop")});
    });
    for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::filesystem::exists(ready)) << "the capture did not start";
    return capture;
  }
  // Ends the capture half a second from now, however long the probes before it took.
  void EndCapture(std::thread& capture) {
    WriteFile(Data("capture-stop"), "");
    capture.join();
  }

  // Both customers white-listed, extra lines of section Misc, the server started and
  // both customers leased.
  void StartWith(const std::string& extra, bool whiteListBoth = true) {
    for (int c = 1; c <= (whiteListBoth ? 2 : 1); ++c) {
      std::string mac = Mac("c" + std::to_string(c), "eth0");
      std::replace(mac.begin(), mac.end(), ':', '-');
      ExecuteOnDatabase("INSERT INTO MacAddressWhiteList (MacAddress) VALUES ('" + mac + "')");
    }
    WriteGatewaySettings(1);
    if (!extra.empty()) {
      std::string ini = ReadFile(Data("QuaywiseServer.ini"));
      ini += extra;
      WriteFile(Data("QuaywiseServer.ini"), ini);
    }
    server_ = Start();
    ASSERT_TRUE(server_);
    for (int c = 1; c <= 2; ++c) {
      const std::string ip = bed_->Lease(c)["ip"];
      ASSERT_FALSE(ip.empty()) << "no lease for c" << c << "\n" << Log() << Output();
      addresses_.push_back(ip);
    }
  }
  void TearDown() override {
    if (server_) Stop(*server_);
    GatewayBedServer::TearDown();
  }

  std::unique_ptr<test::ServerProcess> server_;
  std::vector<std::string> addresses_;
};

TEST_F(GatewayNatOnTheTestBed, TwoCustomersPingOneHostWithOneIdentifierAndEachGetsItsReplies) {
  StartWith("");
  std::string one, two;
  std::thread other([&] { two = Run("c2", {"echo", kInetHost, "0x4242", "5"}); });
  one = Run("c1", {"echo", kInetHost, "0x4242", "5"});
  other.join();
  EXPECT_EQ(one, "5\n") << Log();
  EXPECT_EQ(two, "5\n") << Log();
  // And one alone afterwards.
  EXPECT_EQ(Run("c2", {"echo", kInetHost, "0x4242", "3"}), "3\n");
}

TEST_F(GatewayNatOnTheTestBed, AUdpDatagramToAClosedPortGetsPortUnreachable) {
  StartWith("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run("c1", {"udp-closed", kInetHost, "9"}), "refused\n");
}

TEST_F(GatewayNatOnTheTestBed, TracerouteShowsTheGatewayAsAHop) {
  StartWith("");
  std::string out;
  bed_->Exec("c1", {"busybox", "traceroute", "-n", "-m", "4", "-w", "2", "-q", "1", kInetHost},
             &out);
  EXPECT_TRUE(std::regex_search(out, std::regex("\\n? ?1 +10\\.1\\.2\\.1 "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\n ?2 +198\\.51\\.100\\.1 "))) << out;
}

TEST_F(GatewayNatOnTheTestBed, NoLanBroadcastOrMulticastLeavesTheWanAdapter) {
  StartWith("");
  std::string captured;
  std::thread capture = CaptureInternetSide(captured);
  Run("c1", {"broadcasts"});
  Run("c1", {"udp-flows", kInetHost, "9999", "1"});  // one that should arrive
  EndCapture(capture);
  bool marker = false;
  for (const Seen& s : ParseCapture(captured)) {
    if (s.protocol != 17) continue;
    marker = marker || (s.port == 9999 && s.source == kPublic);
    EXPECT_EQ(s.destination, kInetHost) << "left the WAN: " << s.destination << ":" << s.port;
  }
  EXPECT_TRUE(marker) << "the capture saw no forwarded datagram\n" << captured;
}

// A connection idle far longer than others' elements live, while another customer opens
// hundreds of flows, still gets its server's answer (lifetimes shortened to 1 %: its own
// is 74 s, a UDP flow's 1.2 s).
TEST_F(GatewayNatOnTheTestBed, AnIdleConnectionSurvivesWhileOthersOpenHundredsOfFlows) {
  StartWith("GatewayNatLifetimePercent=1\r\n");
  std::thread server([&] { Run("inet", {"late-server", "7070"}); });
  std::string answer;
  std::thread client([&] { answer = Run("c1", {"late-client", kInetHost, "7070", "12"}); });
  for (int round = 0; round < 4; ++round) {
    Run("c2", {"udp-flows", kInetHost, std::to_string(20000 + 100 * round), "100"});
    std::this_thread::sleep_for(2s);
  }
  client.join();
  server.join();
  EXPECT_EQ(answer, "late answer\n") << Log();
}

// A device that never logged in: its request head leaves (so that the redirection can
// answer), its body never does.
TEST_F(GatewayNatOnTheTestBed, NothingOfABeforeLoginPutBodyReachesTheOutsideServer) {
  StartWith("", false);
  ASSERT_TRUE(bed_->Exec("c2", {"sh", "-c", "head -c 5000000 /dev/zero > /tmp/qw-put-body"}));
  std::string captured;
  std::thread capture = CaptureInternetSide(captured);
  std::string reply;
  bed_->Exec("c2",
             {"curl", "-s", "-i", "--max-time", "3", "-H", "Expect:", "-X", "PUT", "--data-binary",
              "@/tmp/qw-put-body", std::string("http://") + kInetHost + "/put"},
             &reply);
  EndCapture(capture);
  bed_->Exec("c2", {"rm", "-f", "/tmp/qw-put-body"});
  long fromDevice = 0;
  for (const Seen& s : ParseCapture(captured))
    if (s.protocol == 6 && s.port == 80 && s.source == kPublic) fromDevice += s.payload;
  EXPECT_GT(fromDevice, 0) << "the head should have left\n" << captured;
  EXPECT_LT(fromDevice, 2000) << "bytes of the body left";
}

// An unauthenticated device flooding port 80 with SYNs leaves a customer most of his
// throughput.
TEST_F(GatewayNatOnTheTestBed, ASynFloodOfADeviceNotLoggedInLeavesACustomerHisThroughput) {
  StartWith("", false);
  const std::vector<std::string> iperf = {"iperf3", "-c", kInetHost,           "-t",
                                          "4",      "-J", "--connect-timeout", "3000"};
  std::string alone;
  bed_->Exec("c1", iperf, &alone);
  const double without = IperfReceivedBits(alone);
  ASSERT_GT(without, 0) << alone;
  std::string flooded, sent;
  std::thread flood([&] {
    sent = Run("c2", {"syn-flood", addresses_[1], kInetHost, "30000", "7"});
  });
  std::this_thread::sleep_for(1s);
  bed_->Exec("c1", iperf, &flooded);
  flood.join();
  const double with = IperfReceivedBits(flooded);
  // A purge that walks the table left the customer almost nothing at this rate (2 Mbit/s of
  // 1500). The server, the flood and iperf3 share the machine's cores with the rest of the
  // suite, so the bound here only tells a table that sinks from one that holds: 0.34 on two
  // busy cores, 0.62 on eight, above 0.7 alone on the bed.
  std::printf("flooded/alone: %.2f\n", with / without);
  EXPECT_GE(with, 0.2 * without) << "alone " << without / 1e6 << " Mbit/s, flooded " << with / 1e6
                                 << " Mbit/s, SYNs sent " << sent;
  EXPECT_NE(Log().find("exchanges a second"), std::string::npos) << "the flood was not bounded";
}

}  // namespace
}  // namespace qw
