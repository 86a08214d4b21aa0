#include "sessions/UDPLogReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "platform/EventLoop.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SessionTraffic.h"

namespace qw {
namespace {

// The navigation log of a test session: the visits it was given.
struct TVisit {
  std::string url;
  bool https = false;
  bool operator==(const TVisit&) const = default;
};

class RecordingTraffic : public TSessionTraffic {
 public:
  explicit RecordingTraffic(std::vector<TVisit>* visits) : visits_(visits) {}
  void LoadFirewall(const TDbQuery&, TDbQuery&, bool, int32_t) override {}
  void LoadBandSettings(const TDbQuery&) override {}
  std::string DumpLogText() override { return {}; }
  void LogRouterUrl(const std::string& url, bool https) override {
    visits_->push_back({url, https});
  }
  TBandLimit UploadLimit() const override { return {}; }
  TBandLimit DownloadLimit() const override { return {}; }

 private:
  std::vector<TVisit>* visits_;
};

class RecordingMaker : public TSessionTrafficMaker {
 public:
  std::unique_ptr<TSessionTraffic> MakeSessionTraffic() override {
    logs.push_back(std::make_unique<std::vector<TVisit>>());
    return std::make_unique<RecordingTraffic>(logs.back().get());
  }
  std::vector<std::unique_ptr<std::vector<TVisit>>> logs;  // one per session, in order
};

const char* kPublic = "198.51.100.9";

// Two remote locations: Cafe-1, whose router is at 127.0.0.1 (its current address), and
// Bar-2, whose address is not known (a dynamic one): its session's Access-Request came
// from 127.0.0.3. A customer of each at 10.5.50.23.
class UDPLogReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<TConnectionManager>(nullptr);
    AddSession("Cafe-1", "10.5.50.23", "");
    AddSession("Bar-2", "10.5.50.23", "127.0.0.3");
    TUDPLogReceiver::TSources sources;
    sources.manager = [this] { return manager_.get(); };
    sources.locationAddress = [](std::string_view nas) {
      return ascii::LowerCase(nas) == "cafe-1" ? std::string("127.0.0.1") : std::string();
    };
    sources.publicAddress = [] { return std::string(kPublic); };
    receiver_ = std::make_unique<TUDPLogReceiver>(loop_, 0, sources, "127.0.0.1");
  }
  void AddSession(const std::string& nas, const std::string& ip, const std::string& nasAddress) {
    auto s = std::make_unique<TConnectedUser>();
    s->ConncectionType = 3;
    s->NASIdentifier = nas;
    s->NASAddress = nasAddress;
    s->IP = ip;
    s->IDUser = manager_->Count() + 1;
    ServerLockGuard lock(ServerLock());
    manager_->Add(std::move(s));
  }
  std::vector<TVisit>& Visits(int session) { return *maker_->logs.at(session); }
  void Handle(const std::string& line, const std::string& from) {
    ServerLockGuard lock(ServerLock());
    receiver_->HandleDatagram(line, from);
  }
  // Runs the loop until n lines were read, or 5 s.
  bool WaitForLines(uint64_t n) {
    return loop_.ProcessMessagesUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                      [&] { return receiver_->Counters().Lines >= n; });
  }

  EventLoop loop_;
  std::shared_ptr<RecordingMaker> maker_ = std::make_shared<RecordingMaker>();
  TScopedHook<TSessionTrafficMaker> hook_{SessionTrafficMaker, maker_};
  std::unique_ptr<TConnectionManager> manager_;
  std::unique_ptr<TUDPLogReceiver> receiver_;
};

std::string WebProxy(const std::string& router, const std::string& client, const std::string& url) {
  return "[MIKROTIK]:10.0.0.1: " + router + " " + client + " GET " + url +
         " action=allow cache=MISS\r\n";
}

std::string Firewall(const std::string& router, const std::string& client,
                     const std::string& destination) {
  return "[MIKROTIK]:10.0.0.1: " + router +
         " FRW-HTTP forward: in:bridge out:ether1, proto TCP (SYN), " + client + ":51234->" +
         destination + ", len 60\r\n";
}

TEST_F(UDPLogReceiverTest, OnlyTheLocationsRouterReachesItsSessionsLog) {
  struct Case {
    const char* what;
    std::string line;
    std::string from;
    int session;  // whose log gains the visit; -1: none
    bool foreign;
  } cases[] = {
      {"the router's current address", WebProxy("Cafe-1", "10.5.50.23", "http://example.com/a"),
       "127.0.0.1", 0, false},
      {"router name in another case", WebProxy("CAFE-1", "10.5.50.23", "http://example.com/b"),
       "127.0.0.1", 0, false},
      {"the session's RADIUS source", WebProxy("Bar-2", "10.5.50.23", "http://example.com/c"),
       "127.0.0.3", 1, false},
      {"another address", WebProxy("Cafe-1", "10.5.50.23", "http://example.com/d"), "127.0.0.2", -1,
       true},
      {"Cafe-1's router naming Bar-2", WebProxy("Bar-2", "10.5.50.23", "http://example.com/e"),
       "127.0.0.1", -1, true},
      {"Bar-2's router naming Cafe-1", WebProxy("Cafe-1", "10.5.50.23", "http://example.com/f"),
       "127.0.0.3", -1, true},
      {"a location nobody knows", WebProxy("Nowhere", "10.5.50.23", "http://example.com/g"),
       "127.0.0.1", -1, true},
      {"a client without a session", WebProxy("Cafe-1", "10.5.50.99", "http://example.com/h"),
       "127.0.0.1", -1, false},
      {"no tag", "10.0.0.1: Cafe-1 10.5.50.23 GET http://example.com/i action=allow x\r\n",
       "127.0.0.1", -1, false},
      {"not a log line", "[MIKROTIK]: hello", "127.0.0.1", -1, false},
      {"a LAN host", WebProxy("Cafe-1", "10.5.50.23", "http://192.168.1.1/admin"), "127.0.0.1", -1,
       false},
      {"172.16/12", WebProxy("Cafe-1", "10.5.50.23", "http://172.16.0.1/x"), "127.0.0.1", -1,
       false},
      {"a private host with a port", WebProxy("Cafe-1", "10.5.50.23", "http://10.1.1.1:8080/x"),
       "127.0.0.1", -1, false},
      {"this site's public address", WebProxy("Cafe-1", "10.5.50.23", "http://198.51.100.9/"),
       "127.0.0.1", -1, false},
      {"a public 172 address", WebProxy("Cafe-1", "10.5.50.23", "http://172.217.0.1/maps"),
       "127.0.0.1", 0, false},
  };
  uint64_t foreign = 0;
  for (const Case& c : cases) {
    const size_t before0 = Visits(0).size(), before1 = Visits(1).size();
    Handle(c.line, c.from);
    EXPECT_EQ(Visits(0).size() - before0, c.session == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(Visits(1).size() - before1, c.session == 1 ? 1u : 0u) << c.what;
    if (c.foreign) ++foreign;
    EXPECT_EQ(receiver_->Counters().Foreign, foreign) << c.what;
  }
  EXPECT_EQ(Visits(0).front(), (TVisit{"http://example.com/a", false}));
  EXPECT_EQ(Visits(0).back(), (TVisit{"http://172.217.0.1/maps", false}));
  EXPECT_EQ(Visits(1).front(), (TVisit{"http://example.com/c", false}));
}

TEST_F(UDPLogReceiverTest, FirewallLinesTellHttpsConnections) {
  Handle(Firewall("Cafe-1", "10.5.50.23", "93.184.216.34:443"), "127.0.0.1");
  Handle(Firewall("Cafe-1", "10.5.50.23", "93.184.216.35:80"), "127.0.0.1");
  Handle(Firewall("Cafe-1", "10.5.50.23", "172.20.0.5:443"), "127.0.0.1");
  ASSERT_EQ(Visits(0).size(), 2u);
  EXPECT_EQ(Visits(0)[0], (TVisit{"93.184.216.34", true}));
  EXPECT_EQ(Visits(0)[1], (TVisit{"93.184.216.35", false}));
}

TEST_F(UDPLogReceiverTest, DatagramsArriveOnTheLoopAndAClosedPortHearsNothing) {
  receiver_->SetActive(true);
  ASSERT_TRUE(receiver_->Active());
  const uint16_t port = receiver_->LocalPort();
  ASSERT_NE(port, 0);
  TUdpSocket router = TUdpSocket::Bind("127.0.0.1", 0);
  TUdpSocket stranger = TUdpSocket::Bind("127.0.0.2", 0);
  const TUdpEndpoint to = ResolveUdpEndpoint("127.0.0.1", port);
  ASSERT_TRUE(router.SendTo(to, WebProxy("Cafe-1", "10.5.50.23", "http://example.com/1")));
  ASSERT_TRUE(stranger.SendTo(to, WebProxy("Cafe-1", "10.5.50.23", "http://example.com/2")));
  ASSERT_TRUE(WaitForLines(2));
  ASSERT_EQ(Visits(0).size(), 1u);
  EXPECT_EQ(Visits(0)[0].url, "http://example.com/1");
  EXPECT_EQ(receiver_->Counters().Foreign, 1u);

  receiver_->SetActive(false);
  EXPECT_FALSE(receiver_->Active());
  EXPECT_EQ(receiver_->LocalPort(), 0);
}

TEST_F(UDPLogReceiverTest, APortThatCannotBeOpenedIsLoggedAndLeavesTheReceiverClosed) {
  // An address of no adapter of this machine: the bind fails.
  TUDPLogReceiver second(loop_, 0, {}, "192.0.2.1");
  EXPECT_NO_THROW(second.SetActive(true));
  EXPECT_FALSE(second.Active());
}

// logger of the system sends the routers' lines as a router's syslog would: one datagram
// each, with a header before the line.
TEST_F(UDPLogReceiverTest, LinesFromLoggerReachTheSessionFromTheRoutersAddressOnly) {
  if (!FindExecutable("logger")) GTEST_SKIP() << "logger (bsdutils) is not installed";
  receiver_->SetActive(true);
  const std::string port = std::to_string(receiver_->LocalPort());
  auto send = [&](const std::string& line) {
    ProcessResult r = RunProcess({"logger", "--server", "127.0.0.1", "--port", port, "--udp",
                                  "--rfc5424=notime,notq,nohost", "-t", "router", line});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output << r.error;
  };
  // logger sends from 127.0.0.1: Cafe-1's router, not Bar-2's.
  send(
      "[MIKROTIK]:10.0.0.1: Cafe-1 10.5.50.23 GET http://www.example.com/news action=allow "
      "cache=MISS");
  send(
      "[MIKROTIK]:10.0.0.1: Bar-2 10.5.50.23 GET http://www.example.com/bar action=allow "
      "cache=MISS");
  send("[MIKROTIK]:10.0.0.1: Cafe-1 10.5.50.23 GET http://172.16.0.1/ action=allow cache=MISS");
  ASSERT_TRUE(WaitForLines(3));
  ASSERT_EQ(Visits(0).size(), 1u);
  EXPECT_EQ(Visits(0)[0].url, "http://www.example.com/news");
  EXPECT_TRUE(Visits(1).empty());
  EXPECT_EQ(receiver_->Counters().Foreign, 1u);
}

}  // namespace
}  // namespace qw
