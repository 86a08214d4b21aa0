// The portal's pages on their way to the main loop: built there under ServerLock, answered
// as busy when they do not come in time, and reached only by requests that parsed.
#include "portal/PortalPageQueue.h"

#include <gtest/gtest.h>

#include "platform/EventLoop.h"
#include "portal/PortalEngineFixture.h"
#include "portal/WebServer.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class PortalPageQueueTest : public test::PortalEngineFixture {
 protected:
  void SetUp() override {
    test::PortalEngineFixture::SetUp();
    // Time enough for a page on a loaded machine; hasty_ is the one that gives up.
    queue_ = std::make_unique<TPortalPageQueue>(*engine_, 30s, &loop_);
    hasty_ = std::make_unique<TPortalPageQueue>(*engine_, 300ms, &loop_);
  }
  void TearDown() override {
    hasty_.reset();
    queue_.reset();
    test::PortalEngineFixture::TearDown();
  }

  EventLoop loop_;
  std::unique_ptr<TPortalPageQueue> queue_;
  std::unique_ptr<TPortalPageQueue> hasty_;
};

TEST_F(PortalPageQueueTest, PagesRunInTheMainLoopUnderServerLock) {
  std::thread loopThread([this] { loop_.Run(); });
  std::optional<std::string> page = queue_->BuildPortalPage(Request("/login.htm"));
  loop_.Stop();
  loopThread.join();
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("Username"), std::string::npos);
  EXPECT_NE(sessions_->pageThread, std::this_thread::get_id());
  EXPECT_TRUE(sessions_->lockHeldElsewhere);
  EXPECT_EQ(network_->refreshes, 1);
}

TEST_F(PortalPageQueueTest, StuckMainLoopAnswersNothingAndTheQueuedPageNeverRuns) {
  OpenCustomerSession();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });  // a page that hangs the main thread
  std::thread loopThread([this] { loop_.Run(); });
  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> page = hasty_->BuildPortalPage(Request("/logout.htm"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(page.has_value());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);  // the page's timeout, not the stuck loop, ended the wait
  release.set_value();
  std::promise<void> drained;
  loop_.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  loop_.Stop();
  loopThread.join();
  // The customer who got the 503 was not logged out behind his back.
  EXPECT_TRUE(sessions_->loggedOut.empty());
}

TEST_F(PortalPageQueueTest, ManyPagesAtOnceAreAllBuiltAndPagesAfterAStuckLoopStillAre) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });
  std::thread loopThread([this] { loop_.Run(); });
  EXPECT_FALSE(hasty_->BuildPortalPage(Request("/timedata.htm")).has_value());
  release.set_value();
  EXPECT_TRUE(queue_->BuildPortalPage(Request("/login.htm?previewmode=1")).has_value());
  // More connections at once than one round of the main loop builds, with time enough
  // for all on a loaded machine.
  std::unique_ptr<TWebEngine> engine = NewEngine();
  TPortalPageQueue patient(*engine, 30s, &loop_);
  std::atomic<int> built{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto page = patient.BuildPortalPage(Request("/login.htm?previewmode=1"));
        if (page && page->find("Username") != std::string::npos) ++built;
      }
    });
  }
  for (auto& c : clients) c.join();
  loop_.Stop();
  loopThread.join();
  EXPECT_EQ(built.load(), 120);
}

// Records which LAN host each login page was built for, in the order built.
class HostOrder : public test::FakeSessions {
 public:
  int32_t IndexOfHostOctet(int32_t octet) override {
    std::lock_guard lock(mutex);
    built.push_back(octet);
    return -1;
  }
  std::mutex mutex;
  std::vector<int32_t> built;
};

// A client with many pages in flight does not hold up another's one: the clients take
// turns.
TEST_F(PortalPageQueueTest, ClientsTakeTurnsWhateverTheyHaveInFlight) {
  auto order = std::make_shared<HostOrder>();
  engine_->SetSessions(order);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });  // pages pile up meanwhile
  std::thread loopThread([this] { loop_.Run(); });
  constexpr size_t kCrowd = 40;
  std::vector<std::thread> crowd;
  for (size_t i = 0; i < kCrowd; ++i)
    crowd.emplace_back([this] { queue_->BuildPortalPage(Request("/login.htm", "192.168.1.20")); });
  ASSERT_TRUE(test::WaitUntil([&] { return queue_->Waiting() == kCrowd; }, 30s));
  std::thread customer([this] {
    auto page = queue_->BuildPortalPage(Request("/login.htm", "192.168.1.30"));
    EXPECT_TRUE(page.has_value());
  });
  ASSERT_TRUE(test::WaitUntil([&] { return queue_->Waiting() == kCrowd + 1; }, 30s));
  release.set_value();
  customer.join();
  for (auto& t : crowd) t.join();
  loop_.Stop();
  loopThread.join();
  std::lock_guard lock(order->mutex);
  ASSERT_EQ(order->built.size(), kCrowd + 1);
  // The crowd's first page, then the customer's; without turns it came last.
  auto at = std::find(order->built.begin(), order->built.end(), 30);
  EXPECT_EQ(at - order->built.begin(), 1)
      << "the customer's page was built after " << (at - order->built.begin()) << " others";
}

// Connections of the web server that go, closed to make room or by the server's stop, take
// their queued pages with them at once: their threads are free, and the stop does not
// wait for a deep queue of pages that may wait far longer than it may.
TEST_F(PortalPageQueueTest, ConnectionsThatGoDropTheirQueuedPagesAndFreeTheirThreadsAtOnce) {
  constexpr size_t kQueued = 200;
  auto order = std::make_shared<HostOrder>();
  engine_->SetSessions(order);
  network_->lan = "127.0.0.1";
  network_->prefix = 8;
  TPortalPageQueue patient(*engine_, 600s, &loop_);
  TWebServerSettings settings;
  settings.Port = 0;
  settings.BindAddress = "127.0.0.1";
  settings.RootFolder = Folder();
  settings.MaxConnections = kQueued;
  settings.MaxConnectionsPerClient = kQueued;
  auto server = std::make_unique<TWebServer>(settings);
  ASSERT_TRUE(server->Start());
  server->SetPortalPages(std::shared_ptr<TPortalPages>(std::shared_ptr<void>(), &patient));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });  // the main thread is busy meanwhile
  std::thread loopThread([this] { loop_.Run(); });
  // Whatever happens below, the main thread is let go, the server stopped (with the main
  // loop still running, so that a stop that waits for pages ends too) and the loop ended.
  struct Ending {
    std::promise<void>& release;
    TWebServer& server;
    EventLoop& loop;
    std::thread& thread;
    bool released = false;
    void Release() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~Ending() {
      Release();
      server.Stop();
      loop.Stop();
      thread.join();
    }
  } ending{release, *server, loop_, loopThread};

  const std::string request = "GET /login.htm HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::unique_ptr<test::RawHttpClient>> clients;
  for (size_t i = 0; i < kQueued; ++i) {
    clients.push_back(std::make_unique<test::RawHttpClient>(server->Port(), "127.0.0.20"));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    ASSERT_TRUE(clients.back()->Send(request)) << i;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return patient.Waiting() == kQueued; }, 60s))
      << patient.Waiting();

  // Every place is taken: a newcomer's connection takes one of the crowd's, whose page
  // goes with it.
  test::RawHttpClient newcomer(server->Port(), "127.0.0.30");
  ASSERT_TRUE(newcomer.Connected());
  ASSERT_TRUE(newcomer.Send(request));
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return server->EvictedConnections() == 1 && server->ActiveConnectionCount() == kQueued;
      },
      10s))
      << server->ActiveConnectionCount() << " connections, the evicted one's thread still waits";
  EXPECT_TRUE(test::WaitUntil([&] { return patient.Waiting() == kQueued; }, 10s))
      << patient.Waiting();

  // The stop ends within seconds, the main thread still busy.
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  const bool inTime = stopped.wait_for(10s) == std::future_status::ready;
  ending.Release();  // lets a stop that waits for the pages end, so that the test does
  stopped.wait();
  EXPECT_TRUE(inTime) << "the stop waited for the queued pages";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(patient.Waiting(), 0u);
  std::promise<void> drained;
  loop_.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  // No page of a connection that went was built.
  std::lock_guard lock(order->mutex);
  EXPECT_EQ(order->built.size(), 0u);
}

// The web server in front: a malformed request never reaches a page, a sound one does.
TEST_F(PortalPageQueueTest, MalformedRequestsNeverReachAPage) {
  network_->lan = "127.0.0.1";
  network_->prefix = 8;
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";  // host octet 20
  TWebServerSettings settings;
  settings.Port = 0;
  settings.BindAddress = "127.0.0.1";
  settings.RootFolder = Folder();
  TWebServer server(settings);
  ASSERT_TRUE(server.Start());
  server.SetPortalPages(std::shared_ptr<TPortalPages>(std::shared_ptr<void>(), queue_.get()));
  std::thread loopThread([this] { loop_.Run(); });
  const char* malformed[] = {
      "GET /logout.htm HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
      "GET /logout.htm%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /logout.htm HTTP/1.1 x\r\nHost: a\r\n\r\n",
      "POST /logout.htm HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 3\r\n\r\nabc",
  };
  for (const char* request : malformed) {
    test::RawHttpClient client(server.Port(), "127.0.0.20");
    ASSERT_TRUE(client.Connected());
    client.Send(request);
    auto response = client.Read();
    ASSERT_TRUE(response) << request;
    EXPECT_GE(response->Status, 400) << request;
  }
  EXPECT_TRUE(sessions_->loggedOut.empty());
  test::RawHttpClient client(server.Port(), "127.0.0.20");
  client.Send("GET /logout.htm HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  server.Stop();
  loop_.Stop();
  loopThread.join();
}

}  // namespace
}  // namespace qw
