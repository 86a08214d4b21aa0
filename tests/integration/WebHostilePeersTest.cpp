// The real server's web server beside LAN devices that hoard connections and bodies: one
// device with many addresses (aliases cost it nothing) must not shut the portal for the
// other customers. The portal's LAN is loopback's 127.0.0.0/24 (router mode), so every
// 127.0.0.x address is a customer's device.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "support/HttpLoad.h"
#include "support/OutsidePeers.h"
#include "support/PaymentProviderStub.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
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
    // The web server listens before the portal's pages are installed: until then the login
    // page is the bare template.
    std::chrono::milliseconds took{};
    EXPECT_TRUE(test::WaitUntil([&] { return HonestLoginPage(took); }, 60s)) << Log();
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
  // The honest customer logs in through the form, as the demo customer: the login page for
  // its token, then the form. Whether the accepted page came, and how long both took.
  bool HonestLogin(std::chrono::milliseconds& took, std::string& failure) {
    auto start = std::chrono::steady_clock::now();
    auto form =
        HonestPage("GET /login.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n\r\n");
    std::smatch token;
    const std::regex tokenField("name=\"IdUsrValue\" value=\"([0-9A-F]{32})\"");
    if (!form || !std::regex_search(form->Body, token, tokenField)) {
      failure = form ? "login page " + std::to_string(form->Status) : "no login page";
      return false;
    }
    const std::string body = "IdUsrValue=" + token[1].str() +
                             "&UserID=demo2026&Password=" + ComputePasswordMD5("demo26");
    auto done = HonestPage(
        "POST /checklogin.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    if (!done || done->Body.find("<title>Login successful</title>") == std::string::npos) {
      failure =
          done ? "login answer " + std::to_string(done->Status) + ": " + done->Body.substr(0, 300)
               : "no login answer";
      return false;
    }
    return true;
  }
  std::optional<test::RawHttpResponse> HonestPage(const std::string& request) {
    RawHttpClient c(WebPort(), kHonest);
    if (!c.Send(request)) return std::nullopt;
    return c.Read(false, 60s);
  }
  // Addresses of the strangers' devices: 127.0.0.100 and up.
  static std::vector<std::string> Devices(int count) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(DeviceAddress(i));
    return addresses;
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

namespace qw {
namespace {

// Strangers on 16 addresses take every place with requests they send slowly: bodies
// announced and trickled, or heads trickled, 35 connections an address (32 are let in). A
// customer's new connection takes the place of one of theirs, so he logs in at once; and a
// trickled body is cut once its time is up, long before the whole request's limit.
TEST_F(WebHostilePeersTest, SlowSendersOnManyAddressesLeaveRoomForACustomersLogin) {
  ConfigurePortal();
  auto server = StartPortal();
  struct Case {
    const char* name;
    std::string request;
    size_t atOnce;
    std::chrono::seconds allCutWithin;  // since the load started
  };
  const std::string bodyHead =
      "POST /registerweb.htm HTTP/1.1\r\nHost: portal\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 61440\r\n\r\n";
  const Case cases[] = {
      // 10 s and a second per 8 KiB after its head (17.5 s), not the request's 60 s.
      {"trickled bodies", bodyHead + std::string(61440, 'x'), bodyHead.size() + 100, 40s},
      // Cut by the first request's limit of 10 s.
      {"trickled heads",
       "GET /login.htm HTTP/1.1\r\nHost: portal\r\nX-Slow: " + std::string(4000, 'x') + "\r\n\r\n",
       20, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpLoadPlan plan;
    plan.port = WebPort();
    plan.addresses = Devices(16);
    plan.perAddress = 35;
    plan.request = c.request;
    plan.atOnce = c.atOnce;
    plan.tick = 500ms;
    plan.limit = 60s;
    const auto start = std::chrono::steady_clock::now();
    test::HttpLoad slow(plan);
    // Every place is taken once the server has taken every connection in.
    ASSERT_TRUE(test::WaitUntil([&] { return slow.AllTaken(); }, 30s)) << slow.Closed() << "\n"
                                                                       << Log();
    std::chrono::milliseconds took{};
    std::string failure;
    EXPECT_TRUE(HonestLogin(took, failure)) << failure << "\n" << Log().substr(0, 3000);
    std::cout << c.name << ": the customer logged in beside " << slow.Open()
              << " slow connections in " << took.count() << " ms\n";
    EXPECT_LT(took, 10s);
    auto out =
        HonestPage("GET /logout.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n\r\n");
    EXPECT_TRUE(out && out->Status == 200);
    // Their requests are cut long before the request's limit of 60 s.
    EXPECT_TRUE(test::WaitUntil([&] { return slow.Open() == 0; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    start + c.allCutWithin - std::chrono::steady_clock::now())))
        << slow.Open() << " still open";
    slow.Stop();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("slow connection from 127.0.0.1"), std::string::npos) << log.substr(0, 3000);
  EXPECT_LT(log.size(), 100000u);
  Stop(*server);
}

// Payment notifications from 8 addresses while the provider holds its answer: every place
// has an answer under way for a long while. The address holding the most still gives one
// up to the customer, who logs in at once. (Places are fewer than by default: each
// notification costs the server a TLS handshake with the provider.)
TEST_F(WebHostilePeersTest, NotificationsHeldByTheProviderLeaveRoomForACustomersLogin) {
  if (std::string missing = test::PeersMissing(false); !missing.empty()) GTEST_SKIP() << missing;
  test::TempDir peers;
  test::TestCertificates tls;
  std::string error;
  ASSERT_TRUE(tls.Make(peers, error)) << error;
  test::PaymentProviderStub provider(peers, &tls);
  ASSERT_TRUE(provider.Started());
  // The provider holds each answer longer than the server waits for it.
  ConfigureWeb(
      "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=127.0.0.1\r\n"
      "[PayPal]\r\nEmailAccount=shop@example.com\r\nCurrency=EUR\r\n"
      "PaymentValidationTimeout=15\r\nPaymentValidationEndpoint=" +
          provider.Url("hold/30") + "\r\nPaymentValidationCAFile=" + tls.caFile + "\r\n",
      "MaxConnections=64\r\nMaxConnectionsPerClient=8\r\n");
  auto server = StartPortal();
  const std::string body =
      "mc_gross=10.00&payment_status=Completed&receiver_email=shop%40example.com&"
      "mc_currency=EUR&txn_id=HELD1";
  test::HttpLoadPlan plan;
  plan.port = WebPort();
  plan.addresses = Devices(8);
  plan.perAddress = 9;
  // Each names a login and an order, as the provider's would: the server asks the provider
  // only about notifications it could apply.
  plan.request =
      "POST /paypalipn.htm?Username=demo2026&IsRecharge=1&amount=10.00 HTTP/1.1\r\nHost: "
      "portal\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  plan.limit = 60s;
  test::HttpLoad notifications(plan);
  // Every place is taken once the server has taken every connection in.
  ASSERT_TRUE(test::WaitUntil([&] { return notifications.AllTaken(); }, 30s))
      << notifications.Closed() << "\n"
      << Log();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds took{};
  std::string failure;
  EXPECT_TRUE(HonestLogin(took, failure)) << failure << "\n" << Log().substr(0, 3000);
  std::cout << "the customer logged in beside " << notifications.Open() << " held notifications in "
            << took.count() << " ms\n";
  EXPECT_LT(took, 10s);
  // Still held: the customer did not just wait for them to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
  EXPECT_GE(notifications.Open(), 60u);
  notifications.Stop();
  EXPECT_NE(Log().find("busy connection from 127.0.0.1"), std::string::npos)
      << Log().substr(0, 3000);
  Stop(*server);
}

// 403 strangers' pages in flight from 13 addresses: the customer's pages take their turn
// among the addresses, not behind every stranger's page. What the strangers got meanwhile
// tells how long he waited, whatever the machine's speed: behind everyone he would wait
// for about 403 of their pages per request, in turn for about 13. Two files fetched the
// same way first tell what his connections cost without the queue.
TEST_F(WebHostilePeersTest, StrangersPagesInFlightTakeTurnsWithACustomersLogin) {
  // Time for many pages in the queue, yet less than a stop waits for the pages in flight.
  ConfigurePortal("PortalPageTimeout=20\r\n");
  auto server = StartPortal();
  // A shop with tickets on sale: each page reads them, as in a shop.
  test::FirstRow(DatabaseFile(),
                 "With Recursive n(i) As (Select 1 Union All Select i + 1 From n Where i < 1000) "
                 "Insert Into Users (Login, UserType, Sold, NavigationMode, Balance, "
                 "IDWIFIWeeklyRatePlan) Select 'QWLD' || i, 1, 0, 1, 1 + i % 40, 1 From n");
  test::HttpLoadPlan plan;
  plan.port = WebPort();
  plan.addresses = Devices(13);
  plan.perAddress = 31;
  plan.request = "GET /buyticket.htm HTTP/1.1\r\nHost: portal\r\nAccept-Language: en\r\n\r\n";
  plan.tick = 100ms;
  plan.repeat = true;
  plan.limit = 120s;
  test::HttpLoad strangers(plan);
  const size_t inFlight = strangers.Connections();
  // A first round of theirs has been built: the queue holds theirs from every address.
  ASSERT_TRUE(test::WaitUntil([&] { return strangers.Ok() >= 13; }, 60s)) << Log();
  size_t before = strangers.Ok();
  for (int i = 0; i < 2; ++i) {
    auto file = HonestPage("GET /md5.js HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(file && file->Status == 200);
  }
  const size_t withoutQueue = strangers.Ok() - before;
  before = strangers.Ok();
  std::chrono::milliseconds took{};
  std::string failure;
  const bool in = HonestLogin(took, failure);
  const size_t meanwhile = strangers.Ok() - before;
  strangers.Stop();
  EXPECT_TRUE(in) << failure;
  std::cout << "the customer logged in in " << took.count() << " ms while the strangers got "
            << meanwhile << " pages (" << withoutQueue << " while he fetched two files; "
            << inFlight << " in flight)\n";
  RecordProperty("CustomerLoginMs", std::to_string(took.count()));
  RecordProperty("StrangersPagesMeanwhile", std::to_string(meanwhile));
  // In turn: about 2 x 13 more than two files; behind everyone, about 2 x 403 more.
  EXPECT_LT(meanwhile, withoutQueue + inFlight / 2);
  EXPECT_LT(took, 30s);
  Stop(*server);
}

}  // namespace
}  // namespace qw
