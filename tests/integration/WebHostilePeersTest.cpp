// The real server's web server beside LAN devices that hoard connections and bodies: one
// device with many addresses (aliases cost it nothing) must not shut the portal for the
// other customers. The portal's LAN is loopback's 127.0.0.0/24 (router mode), so every
// 127.0.0.x address is a customer's device.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

constexpr const char* kHonest = "127.0.0.50";

// A line of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:").
size_t ProcessMemory(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size())) * 1024;
  return 0;
}

// The attackers' addresses: 127.0.0.100 and up.
std::string DeviceAddress(int i) {
  return "127.0.0." + std::to_string(100 + i);
}

class WebHostilePeersTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    PrepareInstalledDataFolder();
    // Enough descriptors for this process's clients.
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_cur < 2048) {
      rlimit raised = mine;
      raised.rlim_cur = std::min<rlim_t>(4096, mine.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &raised);
      ::getrlimit(RLIMIT_NOFILE, &mine);
      if (mine.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 descriptors, has " << mine.rlim_cur;
    }
  }
  void ConfigurePortal(const std::string& webSection = "") {
    ConfigureWeb("HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=127.0.0.1\r\n",
                 webSection);
  }
  // The server, started with the given environment additions; once its portal answers.
  std::unique_ptr<test::ServerProcess> StartPortal(std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    auto server = std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env,
                                                        root_ / "output.txt");
    EXPECT_TRUE(
        test::WaitUntil([this] { return RawHttpClient(WebPort(), kHonest).Connected(); }, 60s))
        << Log() << Output();
    return server;
  }
  // Connections from the attacking device's addresses, each sending a portal page's head
  // announcing a body of `length` bytes and all of it but the last byte, which it holds.
  std::vector<std::unique_ptr<RawHttpClient>> Hold(size_t count, size_t length) {
    const std::string head = "POST /checklogin.htm HTTP/1.1\r\nHost: portal\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    const std::string body(length - 1, 'x');
    std::vector<std::unique_ptr<RawHttpClient>> held(count);
    std::vector<std::thread> senders;
    for (size_t t = 0; t < 8; ++t) {
      senders.emplace_back([&, t] {
        for (size_t i = t; i < held.size(); i += 8) {
          held[i] =
              std::make_unique<RawHttpClient>(WebPort(), DeviceAddress(static_cast<int>(i % 20)));
          // A refused body's connection ends before all of it is sent.
          if (held[i]->Send(head)) held[i]->Send(body);
        }
      });
    }
    for (auto& s : senders) s.join();
    return held;
  }
  // The honest customer's login page: whether it came whole with a login token, and how
  // long it took from the connection to the last byte.
  bool HonestLoginPage(std::chrono::milliseconds& took) {
    auto start = std::chrono::steady_clock::now();
    RawHttpClient honest(WebPort(), kHonest);
    if (!honest.Send("GET /login.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n\r\n"))
      return false;
    auto page = honest.Read(false, 30s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    return page && page->Status == 200 &&
           std::regex_search(page->Body, std::regex("name=\"IdUsrValue\" value=\"[0-9A-F]{32}\""));
  }
};

// 600 connections that never send a byte, from 20 addresses of one device, take every
// place: the ones waiting longest make room for a customer, and all are closed once the
// first-request limit has passed.
TEST_F(WebHostilePeersTest, SilentConnectionsFromTwentyAddressesLeaveAnHonestCustomerServed) {
  ConfigurePortal();
  auto server = StartPortal();
  std::vector<std::unique_ptr<RawHttpClient>> silent;
  for (int i = 0; i < 600; ++i) {
    silent.push_back(std::make_unique<RawHttpClient>(WebPort(), DeviceAddress(i % 20)));
    ASSERT_TRUE(silent.back()->Connected()) << i;
  }
  std::this_thread::sleep_for(500ms);  // all accepted: the server is full
  std::chrono::milliseconds took{};
  EXPECT_TRUE(HonestLoginPage(took)) << Log();
  RecordProperty("HonestPageMs", std::to_string(took.count()));
  std::cout << "honest customer's login page beside 600 silent connections: " << took.count()
            << " ms\n";
  // The default limit of 10 s for a first request closes all of them, with no answer.
  size_t closed = 0;
  for (auto& c : silent) closed += c->ClosedWithin(30s) && c->Pending().empty();
  EXPECT_EQ(closed, silent.size());
  EXPECT_TRUE(HonestLoginPage(took)) << Log();
  // Each kind of refusal is logged once per burst.
  std::string log = Log();
  EXPECT_LT(log.size(), 100000u);
  Stop(*server);
}

// 400 connections each hold a 1 MiB body for a portal page: the bodies held together stay
// within their budget (the others are answered 503), a customer still logs in, and the
// memory comes back once they are gone. What 400 connections cost without large bodies
// (their threads, and the sanitizer's bookkeeping of them) is measured first, so that
// what is compared is what the bodies cost.
TEST_F(WebHostilePeersTest, BodiesHeldByManyConnectionsStayWithinTheirBudget) {
  constexpr size_t kBody = 1 << 20;
  ConfigurePortal("MaxPortalBody=" + std::to_string(kBody) + "\r\n");
  // The sanitizer keeps freed blocks for a while (256 MB by default) before they go back
  // to the system: here what the server gives back is what is measured.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto server = StartPortal(
      {{"ASAN_OPTIONS", std::string(asan ? asan : "") +
                            ":quarantine_size_mb=1:allocator_release_to_os_interval_ms=100"}});
  std::chrono::milliseconds took{};
  ASSERT_TRUE(HonestLoginPage(took)) << Log();
  const pid_t pid = server->Pid();

  std::vector<std::unique_ptr<RawHttpClient>> small = Hold(400, 100);
  std::this_thread::sleep_for(500ms);
  const size_t withConnections = ProcessMemory(pid, "VmRSS:");
  small.clear();
  std::this_thread::sleep_for(3s);  // their threads have ended
  const size_t without = ProcessMemory(pid, "VmRSS:");
  ASSERT_GT(without, 0u);

  std::vector<std::unique_ptr<RawHttpClient>> bombs = Hold(400, kBody);
  std::this_thread::sleep_for(500ms);
  const size_t withBodies = ProcessMemory(pid, "VmRSS:");
  // Those whose body did not fit were answered 503.
  size_t refused = 0;
  for (auto& b : bombs) {
    auto r = b->Read(false, 100ms);
    refused += r && r->Status == 503;
  }
  EXPECT_GE(refused, 300u);
  // A customer's login form still gets through (its body is small).
  {
    RawHttpClient login(WebPort(), kHonest);
    std::string form = "IdUsrValue=QWPLMZ&UserID=demo2026&Password=x";
    ASSERT_TRUE(
        login.Send("POST /checklogin.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n"
                   "Content-Length: " +
                   std::to_string(form.size()) + "\r\n\r\n" + form));
    auto page = login.Read(false, 30s);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Status, 200);
    EXPECT_NE(page->Body.find("<title>Login failed</title>"), std::string::npos) << page->Body;
  }
  bombs.clear();
  // Given back once the threads have ended their connections and freed the bodies.
  size_t after = 0;
  test::WaitUntil(
      [&] {
        after = ProcessMemory(pid, "VmRSS:");
        return after < without + (32u << 20);
      },
      20s);
  const auto mib = [](size_t bytes) { return std::to_string(bytes >> 20); };
  RecordProperty("RssWithSmallBodiesMiB", mib(withConnections));
  RecordProperty("RssWithoutMiB", mib(without));
  RecordProperty("RssWithLargeBodiesMiB", mib(withBodies));
  RecordProperty("RssAfterMiB", mib(after));
  std::cout << "server memory: 400 connections with small bodies " << mib(withConnections)
            << " MiB, once closed " << mib(without) << " MiB; with 1 MiB bodies " << mib(withBodies)
            << " MiB, once closed " << mib(after) << " MiB\n";
  // 400 bodies of 1 MiB once cost 642 MB, and 180 MB stayed; the budget holds 32 MiB.
  EXPECT_LT(withBodies, withConnections + (150u << 20));
  EXPECT_LT(after, without + (32u << 20));
  std::string log = Log();
  EXPECT_NE(log.find("refused with 503"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 100000u);
  Stop(*server);
}

}  // namespace
}  // namespace qw
