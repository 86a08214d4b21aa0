// The real server's address translation and forwarding on the namespace test bed, as two
// customers and a hostile device meet them: connections that stay idle, customers whose
// exchanges collide, the ICMP errors that come back, TTL and hops, LAN chatter kept in, a
// device that is not logged in sending bodies and floods. The customers pass as white-
// listed devices (no login needed); the third device is blocked. Probes of the bed are
// tests/support/netbed_probe.py run in a namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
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
  int protocol = 0, port = 0, payload = 0, sourcePort = 0;
};

std::vector<Seen> ParseCapture(const std::string& text) {
  std::vector<Seen> seen;
  std::istringstream in(text);
  Seen s;
  while (in >> s.source >> s.destination >> s.protocol >> s.port >> s.payload >> s.sourcePort)
    seen.push_back(s);
  return seen;
}

class GatewayNatOnTheTestBed : public test::GatewayBedServer {
 protected:
  static constexpr const char* kPublic = "198.51.100.2";

  std::vector<std::string> Probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", SourceDir() + "/tests/support/netbed_probe.py"});
    return args;
  }
  std::string Run(const std::string& ns, const std::vector<std::string>& args,
                  std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::string out;
    bed_->Exec(ns, Probe(args), &out, timeout);
    return out;
  }

  // What the internet side's adapter sees until EndCapture, captured in the background;
  // returns once the capture listens (python starts slowly on a busy machine).
  std::thread CaptureInternetSide(std::string& captured) {
    const std::string ready = Data("capture-ready");
    std::filesystem::remove(ready);
    std::filesystem::remove(Data("capture-stop"));
    std::thread capture([this, &captured, ready] {
      captured = Run("inet", {"capture", "inet0", "300", ready, Data("capture-stop")}, 360s);
    });
    EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(ready); }, 180s))
        << "the capture did not start";
    return capture;
  }
  // Ends the capture half a second after it saw the packets named by "protocol port"
  // (none: from now), however long the probes before it took and however late the
  // gateway forwards them; at the latest when its time is up.
  void EndCapture(std::thread& capture, const std::vector<std::string>& awaited = {}) {
    std::string lines;
    for (const std::string& packet : awaited) lines += packet + "\n";
    WriteFile(Data("capture-stop.tmp"), lines);
    std::filesystem::rename(Data("capture-stop.tmp"), Data("capture-stop"));
    capture.join();
  }

  // Both customers white-listed, extra lines of section Misc, the server started and
  // both customers leased.
  void StartWith(const std::string& extra, bool whiteListBoth = true) {
    for (int c = 1; c <= (whiteListBoth ? 2 : 1); ++c) WhiteList(c);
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
  ASSERT_NO_FATAL_FAILURE(StartWith(""));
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
  ASSERT_NO_FATAL_FAILURE(StartWith(""));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run("c1", {"udp-closed", kInetHost, "9"}), "refused\n");
}

TEST_F(GatewayNatOnTheTestBed, TracerouteShowsTheGatewayAsAHop) {
  ASSERT_NO_FATAL_FAILURE(StartWith(""));
  std::string out;
  // Two probes a hop, each given 5 s: one answered late on a busy machine leaves a "*".
  bed_->Exec("c1", {"busybox", "traceroute", "-n", "-m", "4", "-w", "5", "-q", "2", kInetHost},
             &out);
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\\n) ?1 [^\\n]*10\\.1\\.2\\.1 "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\n ?2 [^\\n]*198\\.51\\.100\\.1 "))) << out;
}

TEST_F(GatewayNatOnTheTestBed, NoLanBroadcastOrMulticastLeavesTheWanAdapter) {
  ASSERT_NO_FATAL_FAILURE(StartWith(""));
  std::string captured;
  std::thread capture = CaptureInternetSide(captured);
  Run("c1", {"broadcasts"});
  Run("c1", {"udp-flows", kInetHost, "9999", "1"});  // one that should arrive
  EndCapture(capture, {"17 9999"});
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
  ASSERT_NO_FATAL_FAILURE(StartWith("GatewayNatLifetimePercent=1\r\n"));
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
  ASSERT_NO_FATAL_FAILURE(StartWith("", false));
  ASSERT_TRUE(bed_->Exec("c2", {"sh", "-c", "head -c 5000000 /dev/zero > /tmp/qw-put-body"}));
  std::string captured;
  std::thread capture = CaptureInternetSide(captured);
  std::string reply;
  bed_->Exec("c2",
             {"curl", "-s", "-i", "--max-time", "10", "-H", "Expect:", "-X", "PUT", "--data-binary",
              "@/tmp/qw-put-body", std::string("http://") + kInetHost + "/put"},
             &reply);
  EndCapture(capture, {"6 80"});
  bed_->Exec("c2", {"rm", "-f", "/tmp/qw-put-body"});
  long fromDevice = 0;
  for (const Seen& s : ParseCapture(captured))
    if (s.protocol == 6 && s.port == 80 && s.source == kPublic) fromDevice += s.payload;
  EXPECT_GT(fromDevice, 0) << "the head should have left\n" << captured;
  EXPECT_LT(fromDevice, 2000) << "bytes of the body left";
}

// An unauthenticated device flooding port 80 with SYNs, on a machine however busy: the
// customer beside it is served while the flood runs, the flood gets out no more exchanges
// than a device may open (its rate of new exchanges, low here so that even a gateway
// slowed down by busy cores meets more of the flood than that), and what it is refused is
// counted, not kept (the log says it was bounded). How much of his throughput the customer
// keeps is a speed, measured by bench/gateway_forward_bench.sh against the same flood.
TEST_F(GatewayNatOnTheTestBed, ASynFloodOfADeviceNotLoggedInIsBoundedAndACustomerStillServed) {
  constexpr int kRate = 20;
  constexpr const char* kLargeFile = "large.bin";
  constexpr size_t kLargeFileBytes = 1024 * 1024;
  // Beside the page of the internet's web server (netns-testbed.sh keeps its files there).
  ASSERT_TRUE(bed_->Exec(
      "inet", {"sh", "-c",
               "head -c " + std::to_string(kLargeFileBytes) + " /dev/zero > /run/qw-testbed/" +
                   bed_->Ns("") + "/www/" + kLargeFile}));
  ASSERT_NO_FATAL_FAILURE(
      StartWith("GatewayNewFlowsPerSecond=" + std::to_string(kRate) + "\r\n", false));
  std::string captured;
  std::thread capture = CaptureInternetSide(captured);
  const std::string ready = Data("flood-ready"), stop = Data("flood-stop");
  std::string sent;
  std::thread flood([&] {
    sent = Run("c2", {"syn-flood", addresses_[1], kInetHost, "30000", "60", ready, stop});
  });
  const auto began = std::chrono::steady_clock::now();
  const bool flooding = test::WaitUntil([&] { return std::filesystem::exists(ready); }, 60s);
  EXPECT_TRUE(flooding) << "the flood did not start";
  // A download of the customer, from start to end within the flood: a megabyte of the
  // internet's web server, whole.
  std::string size;
  bed_->Exec("c1",
             {"curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w", "%{size_download}",
              std::string("http://") + kInetHost + "/" + kLargeFile},
             &size, 150s);
  WriteFile(stop, "");
  flood.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EndCapture(capture);
  EXPECT_EQ(size, std::to_string(kLargeFileBytes)) << "the customer was not served";

  std::set<int> exchanges;
  for (const Seen& s : ParseCapture(captured))
    if (s.protocol == 6 && s.port == 80 && s.source == kPublic) exchanges.insert(s.sourcePort);
  // A second's worth at once, then the rate; and the customer's own download.
  const double allowed = kRate * (seconds + 1) + 1;
  std::printf("flood: %s SYNs sent in %.1f s, %zu exchanges of it left\n",
              sent.substr(0, sent.find('\n')).c_str(), seconds, exchanges.size());
  EXPECT_LE(static_cast<double>(exchanges.size()), allowed) << "SYNs sent " << sent;
  EXPECT_NE(Log().find("exchanges a second"), std::string::npos) << "the flood was not bounded";
}

}  // namespace
}  // namespace qw
