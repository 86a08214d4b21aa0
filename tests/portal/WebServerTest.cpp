// The web server in this process, on a free loopback port, spoken to with raw sockets.
#include "portal/WebServer.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "CommonQuaywise/ErrorLog.h"
#include "support/DataFolder.h"
#include "support/Occurrences.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawHttpClient;

class FakePortal : public TPortalPages {
 public:
  std::optional<std::string> BuildPortalPage(TPortalRequest request) override {
    std::shared_future<void> wait;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (busy) return std::nullopt;
      wait = gate;
    }
    if (wait.valid()) wait.wait();  // a page that takes its time
    return answer;
  }
  size_t Requests() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  bool OneRequestPerConnection(const std::string& clientAddress) const override {
    return clientAddress == oneRequestClient;
  }
  std::string oneRequestClient;  // whose connections carry one request each
  bool busy = false;             // the page did not come in time
  std::mutex mutex;
  std::vector<TPortalRequest> requests;
  std::string answer = "<p>portal page</p>";
  std::shared_future<void> gate;  // when set, pages wait for it
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(www_.Path(), fs::perms(0755));
    test::WriteFile(www_ / "index.html", "root index");
    test::WriteFile(www_ / "a.css", "body{}");
    test::WriteFile(www_ / "big.bin", std::string(100 * 1024, 'b'));
    fs::create_directories(www_ / "dir");
    test::WriteFile(www_ / "dir/index.htm", "dir index");
    fs::create_directories(www_ / "cgi-bin");
    Script("env",
           "printf 'Content-Type: text/plain\\r\\n\\r\\n'; env; printf 'arg=%s\\n' \"$1\"; cat\n");
    Script("silent", "exit 0\n");
    Script("away", "printf 'Location: http://example.test/x\\n\\n'\n");
    Script("local", "printf 'Location: /a.htm\\n\\n'\n");
    Script("inroot",
           "printf 'Location: " + fs::canonical(www_.Path()).string() + "/a.css\\n\\n'\n");
    Script("status", "printf 'Status: 404 Not Here\\nContent-Type: text/plain\\n\\ngone'\n");
    settings_.Port = 0;
    settings_.BindAddress = "127.0.0.1";
    settings_.RootFolder = www_.Path();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  void Script(const std::string& name, const std::string& body) {
    test::WriteFile(www_ / ("cgi-bin/" + name), "#!/bin/sh\n" + body);
    fs::permissions(www_ / ("cgi-bin/" + name), fs::perms(0755));
  }
  TWebServer& Start() {
    server_ = std::make_unique<TWebServer>(settings_);
    EXPECT_TRUE(server_->Start()) << Log();
    return *server_;
  }
  std::string Log() const { return test::ReadFile(data_.File(kErrorLogName)); }
  // One request on a connection of its own.
  test::RawHttpResponse Get(const std::string& request, bool head = false) {
    RawHttpClient c(server_->Port());
    c.Send(request);
    auto r = c.Read(head);
    return r ? *r : test::RawHttpResponse{};
  }

  test::ScopedDataFolder data_;
  test::TempDir www_;
  TWebServerSettings settings_;
  std::unique_ptr<TWebServer> server_;
};

TEST_F(WebServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  Start();
  RawHttpClient c(server_->Port());
  ASSERT_TRUE(
      c.Send("GET /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
             "GET /big.bin HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
             "HEAD /a.css HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, "body{}");
  EXPECT_EQ(first->Header("Connection"), "Keep-Alive");
  EXPECT_EQ(first->Header("Server"), "Webserver");
  EXPECT_EQ(first->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(first->Header("Pragma"), "no-cache");
  EXPECT_EQ(first->Header("Content-Type"), "text/css");
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Body, std::string(100 * 1024, 'b'));
  auto third = c.Read(true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Header("Content-Length"), "6");
  // Still open, and a HEAD answer carried no body.
  ASSERT_TRUE(c.Send("GET /dir/ HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto fourth = c.Read();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Body, "dir index");
  // A client that says close: the connection ends after the answer.
  EXPECT_EQ(fourth->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_TRUE(c.Pending().empty());
}

// HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 ones only when
// it asks for Keep-Alive.
TEST_F(WebServerTest, ConnectionsStayOpenAsTheProtocolVersionSays) {
  Start();
  struct Case {
    const char* request;
    bool kept;
  } cases[] = {
      {"GET /a.css HTTP/1.1\r\n\r\n", true},
      {"GET /a.css HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /a.css HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false},
      {"GET /big.bin HTTP/1.1\r\n\r\n", true},
      {"GET /dir/ HTTP/1.1\r\n\r\n", true},
      {"HEAD /a.css HTTP/1.1\r\n\r\n", true},
      {"GET /a.css HTTP/1.0\r\n\r\n", false},
      {"GET /a.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      // Errors end the connection whatever the client asked.
      {"GET /missing.htm HTTP/1.1\r\n\r\n", false},
      {"PUT /a.css HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    RawHttpClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request));
    bool head = std::string(c.request).rfind("HEAD", 0) == 0;
    auto r = client.Read(head);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->Header("Connection"), c.kept ? "Keep-Alive" : "close") << c.request;
    if (!c.kept) {
      EXPECT_TRUE(client.ClosedWithin(5s)) << c.request;
      continue;
    }
    // The next request on the same connection is answered.
    ASSERT_TRUE(client.Send("GET /a.css HTTP/1.1\r\nConnection: close\r\n\r\n")) << c.request;
    auto next = client.Read();
    ASSERT_TRUE(next) << c.request;
    EXPECT_EQ(next->Body, "body{}") << c.request;
  }
}

// A connection must send its first request soon: one that sends nothing, or only part of
// a head, does not keep its thread until the idle watchdog's sixth tick. A kept connection
// between requests is not held to that limit.
TEST_F(WebServerTest, TheFirstRequestHasAShortLimitOfItsOwn) {
  settings_.FirstRequestTimeout = 300ms;
  Start();
  auto start = std::chrono::steady_clock::now();
  RawHttpClient silent(server_->Port());
  RawHttpClient partial(server_->Port());
  ASSERT_TRUE(partial.Send("GET /a.css HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(silent.Pending().empty()) << "nothing was asked, nothing is answered";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  auto cut = partial.Read(false, 5s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, 408);
  EXPECT_TRUE(partial.ClosedWithin(5s));

  RawHttpClient kept(server_->Port());
  ASSERT_TRUE(kept.Send("GET /a.css HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(kept.Read());
  EXPECT_FALSE(kept.ClosedWithin(800ms));
  ASSERT_TRUE(kept.Send("GET /a.css HTTP/1.1\r\n\r\n"));
  auto again = kept.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Body, "body{}");
}

// When every place is taken, the connection that has waited longest for a request makes
// room for a new one, unless a client holds more than the newcomer's (below).
TEST_F(WebServerTest, WhenFullTheLongestIdleConnectionMakesRoom) {
  settings_.MaxConnections = 4;
  settings_.FirstRequestTimeout = 60s;
  Start();
  RawHttpClient kept(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(kept.Send("GET /a.css HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(kept.Read());
  std::this_thread::sleep_for(200ms);  // its wait for the next request has begun
  std::vector<std::unique_ptr<RawHttpClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawHttpClient>(server_->Port(), "127.0.0.3"));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 4; }, 5s));

  // Two newcomers that keep their connections: the oldest silent one goes first (its
  // client holds three), then the kept one, which has waited longest.
  std::vector<std::unique_ptr<RawHttpClient>> newcomers;
  for (int round = 0; round < 2; ++round) {
    newcomers.push_back(std::make_unique<RawHttpClient>(server_->Port(), "127.0.0.4"));
    ASSERT_TRUE(newcomers.back()->Send("GET /a.css HTTP/1.1\r\n\r\n"));
    auto r = newcomers.back()->Read();
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->Body, "body{}") << round;
  }
  EXPECT_TRUE(kept.ClosedWithin(5s));
  EXPECT_TRUE(silent[0]->ClosedWithin(5s));
  EXPECT_FALSE(silent[1]->ClosedWithin(300ms));
  EXPECT_FALSE(silent[2]->ClosedWithin(10ms));
  EXPECT_FALSE(newcomers[0]->ClosedWithin(10ms));
  EXPECT_EQ(server_->EvictedConnections(), 2u);
  EXPECT_EQ(server_->RefusedConnections(), 0u);
  silent.clear();
  newcomers.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 0; }, 5s));

  // Four requests under way, one from each client: nobody waits and nobody holds more than
  // a newcomer would, so the fifth connection is refused.
  std::vector<std::unique_ptr<RawHttpClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(
        std::make_unique<RawHttpClient>(server_->Port(), "127.0.0." + std::to_string(20 + i)));
    ASSERT_TRUE(busy.back()->Send("GET /a.css HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 4; }, 5s));
  std::this_thread::sleep_for(200ms);  // their first bytes have been read
  RawHttpClient over(server_->Port(), "127.0.0.6");
  EXPECT_TRUE(over.ClosedWithin(5s));
  EXPECT_TRUE(over.Pending().empty());
  EXPECT_EQ(server_->RefusedConnections(), 1u);
  for (auto& b : busy) {
    ASSERT_TRUE(b->Send("\r\n"));
    auto r = b->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "body{}");
  }
  EXPECT_NE(Log().find("Webserver: idle connection from 127.0.0.3 closed to make room for one "
                       "from 127.0.0.4"),
            std::string::npos)
      << Log();
}

// When every place is taken by requests under way, a client that holds at least two more
// connections than the newcomer's gives one up: a request still arriving before an answer
// under way, the slowest first. Clients that hold as few as the newcomer keep theirs.
TEST_F(WebServerTest, WhenFullTheClientHoldingTheMostGivesAPlaceUp) {
  settings_.MaxConnections = 4;
  settings_.FirstRequestTimeout = 60s;
  auto portal = std::make_shared<FakePortal>();
  std::promise<void> release;
  portal->gate = release.get_future().share();
  Start().SetPortalPages(portal);
  const uint16_t port = server_->Port();
  // One client: a portal page under way and two requests still arriving; another: one
  // request arriving.
  RawHttpClient page(port, "127.0.0.5");
  ASSERT_TRUE(page.Send("GET /login.htm HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(test::WaitUntil([&] { return portal->Requests() == 1; }, 5s));
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  for (const char* from : {"127.0.0.5", "127.0.0.5", "127.0.0.6"}) {
    slow.push_back(std::make_unique<RawHttpClient>(port, from));
    ASSERT_TRUE(slow.back()->Send("GET /a.css HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);  // their first bytes have been read, in this order
  }
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 4; }, 5s));
  // Newcomers each keep a request of theirs arriving once served.
  std::vector<std::unique_ptr<RawHttpClient>> newcomers;
  auto newcomer = [&](const std::string& from) {
    newcomers.push_back(std::make_unique<RawHttpClient>(port, from));
    RawHttpClient& c = *newcomers.back();
    EXPECT_TRUE(c.Send("GET /a.css HTTP/1.1\r\n\r\n"));
    auto r = c.Read();
    EXPECT_TRUE(r && r->Body == "body{}") << from;
    EXPECT_TRUE(c.Send("GET /a.css HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
  };
  newcomer("127.0.0.7");  // 127.0.0.5 holds three: its slowest request goes
  EXPECT_TRUE(slow[0]->ClosedWithin(5s));
  EXPECT_FALSE(slow[1]->ClosedWithin(10ms));
  newcomer("127.0.0.8");  // it holds two: the other request still arriving goes
  EXPECT_TRUE(slow[1]->ClosedWithin(5s));
  EXPECT_FALSE(page.ClosedWithin(10ms));
  // Now each client holds one: the next newcomer is refused.
  RawHttpClient over(port, "127.0.0.9");
  EXPECT_TRUE(over.ClosedWithin(5s));
  EXPECT_EQ(server_->RefusedConnections(), 1u);
  EXPECT_EQ(server_->EvictedConnections(), 2u);
  // A client that holds two pages under way gives one up to a newcomer, the one longer
  // under way.
  newcomers.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 2; }, 5s));
  RawHttpClient second(port, "127.0.0.5");
  ASSERT_TRUE(second.Send("GET /login.htm HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(test::WaitUntil([&] { return portal->Requests() == 2; }, 5s));
  newcomers.push_back(std::make_unique<RawHttpClient>(port, "127.0.0.10"));
  ASSERT_TRUE(newcomers.back()->Send("GET /a.css HTTP/1.1\r\n"));
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 4; }, 5s));
  RawHttpClient last(port, "127.0.0.12");
  ASSERT_TRUE(last.Send("GET /a.css HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto served = last.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Body, "body{}");
  EXPECT_TRUE(page.ClosedWithin(5s));
  release.set_value();
  auto answer = second.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Body, "<p>portal page</p>");
  EXPECT_TRUE(page.Pending().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Webserver: slow connection from 127.0.0.5 closed to make room for one "
                     "from 127.0.0.7"),
            std::string::npos)
      << log;
}

// A body must arrive at a pace: its head's limit plus a second per MinBodyRate bytes.
TEST_F(WebServerTest, ATrickledBodyIsCutOnceItsTimeIsUp) {
  settings_.BodyTimeout = 300ms;
  settings_.MinBodyRate = 10000;  // 5000 bytes: 800 ms in all
  Start();
  const std::string head = "POST /a.css HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
  RawHttpClient prompt(server_->Port());
  ASSERT_TRUE(prompt.Send(head + std::string(5000, 'p')));
  auto ok = prompt.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  RawHttpClient trickle(server_->Port(), "127.0.0.2");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send(head));
  std::optional<test::RawHttpResponse> cut;
  for (int i = 0; i < 100 && !cut; ++i) {  // a byte each 100 ms, 10 s at most
    trickle.Send("t");
    cut = trickle.Read(false, 100ms);
  }
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, 408);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
}

// Request bodies of all connections together stay within their budget: a body that does
// not fit is answered 503, and the bytes come back once a request is answered.
TEST_F(WebServerTest, RequestBodiesShareABoundedBudget) {
  settings_.MaxBodiesTotal = 100000;
  Start();
  auto post = [](size_t length) {
    return "POST /a.css HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  RawHttpClient holder(server_->Port());
  ASSERT_TRUE(holder.Send(post(80000) + std::string(1000, 'h')));
  ASSERT_TRUE(test::WaitUntil([&] { return server_->Bodies().Held() == 80000; }, 5s));

  RawHttpClient over(server_->Port(), "127.0.0.7");
  ASSERT_TRUE(over.Send(post(40000) + std::string(40000, 'o')));
  auto refused = over.Read();
  ASSERT_TRUE(refused) << "the answer reaches a client that sent its whole body";
  EXPECT_EQ(refused->Status, 503);
  EXPECT_TRUE(over.ClosedWithin(5s));

  RawHttpClient fits(server_->Port(), "127.0.0.8");
  ASSERT_TRUE(fits.Send(post(20000) + std::string(20000, 'f')));
  auto ok = fits.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);

  ASSERT_TRUE(holder.Send(std::string(79000, 'h')));
  auto held = holder.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status, 200);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->Bodies().Held() == 0; }, 5s));
  // Given back: the same body now fits.
  RawHttpClient later(server_->Port(), "127.0.0.9");
  ASSERT_TRUE(later.Send(post(40000) + std::string(40000, 'l')));
  auto after = later.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 200);
  EXPECT_EQ(server_->Bodies().Refused(), 1u);
  EXPECT_EQ(test::Occurrences(Log(), "request body of 40000 bytes from 127.0.0.7 refused with 503"),
            1u)
      << Log();
}

TEST(BodyBudget, TakesWhatFitsAndTrimsOnceEnoughWasGivenBack) {
  TBodyBudget budget(3 << 20, 10s);
  TBodyReservation a, b, c;
  EXPECT_TRUE(a.Take(budget, 2 << 20, "a"));
  EXPECT_FALSE(b.Take(budget, (1 << 20) + 1, "b"));
  EXPECT_FALSE(b.Taken());
  EXPECT_TRUE(b.Take(budget, 1 << 20, "b"));
  EXPECT_EQ(budget.Held(), 3u << 20);
  EXPECT_FALSE(c.Take(budget, TBodyBudget::kAlwaysFits + 1, "c"));
  EXPECT_EQ(budget.Refused(), 2u);
  // A form's body always fits.
  EXPECT_TRUE(c.Take(budget, TBodyBudget::kAlwaysFits, "c"));
  c.Release();
  // A megabyte given back while bodies are still held: trimmed once, not again within the
  // second.
  b.Release();
  EXPECT_EQ(budget.Trims(), 1u);
  EXPECT_TRUE(b.Take(budget, 1 << 20, "b"));
  b.Release();
  EXPECT_EQ(budget.Trims(), 1u);
  // Nothing held any more: trimmed at once.
  a.Release();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Trims(), 2u);
  // Small bodies are not worth a trim.
  EXPECT_TRUE(c.Take(budget, 1000, "c"));
  c.Release();
  EXPECT_EQ(budget.Trims(), 2u);
}

// The portal may tell the server that a client's connections carry one request each.
TEST_F(WebServerTest, ThePortalCanEndAClientsConnectionsAfterEachAnswer) {
  auto portal = std::make_shared<FakePortal>();
  portal->oneRequestClient = "127.0.0.1";
  Start().SetPortalPages(portal);
  RawHttpClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
  auto file = c.Read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Body, "body{}");
  EXPECT_EQ(file->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(5s));
  // Others keep theirs.
  portal->oneRequestClient = "192.168.99.20";
  RawHttpClient other(server_->Port());
  ASSERT_TRUE(other.Send("GET /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = other.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("Connection"), "Keep-Alive");
}

TEST_F(WebServerTest, ErrorsHaveTheirStatusAGeneratedPageAndEndTheConnection) {
  Start();
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"PUT /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 403},
      {"GET /../index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 403},
      {"GET /a%2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 400},
      {"GET /a%2f..%2fx.htm HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 400},
      {"GET / HTTP/1\r\n\r\n", 400},
      {"GET /missing.htm HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 404},
      {"GET /cgi-bin/env HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    RawHttpClient client(server_->Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->Status, c.status) << c.request.substr(0, 40);
    if (c.status == 200) continue;
    EXPECT_EQ(r->Header("Connection"), "close");
    std::string line = std::to_string(c.status) + " ";
    EXPECT_EQ(r->Body.rfind("<HTML><TITLE>" + line, 0), 0u) << r->Body;
    EXPECT_TRUE(client.ClosedWithin(5s)) << c.request.substr(0, 40);
  }
  EXPECT_EQ(Get("PUT /a.css HTTP/1.1\r\n\r\n").Body,
            "<HTML><TITLE>403 Forbidden</TITLE><BODY><H1>Forbidden</H1></BODY></HTML>");
}

TEST_F(WebServerTest, ConditionalRequestsStillGetTheWholeFile) {
  Start();
  auto r = Get("GET /a.css HTTP/1.1\r\nIf-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT\r\n\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "body{}");
  EXPECT_FALSE(r.Header("Expires").empty());
  EXPECT_FALSE(r.Header("Date").empty());
}

TEST_F(WebServerTest, NoResponseSplittingThroughPathsOrRedirects) {
  Start();
  for (const char* uri : {"/dir%0d%0aSet-Cookie:%20x=1", "/a%0aSet-Cookie:%20x=1.htm",
                          "/x%0d%0aLocation:%20http://evil.test/"}) {
    auto r = Get(std::string("GET ") + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.Status, 403) << uri;
    EXPECT_EQ(r.Head.find("Set-Cookie"), std::string::npos) << r.Head;
    EXPECT_EQ(r.Head.find("evil"), std::string::npos) << r.Head;
  }
}

TEST_F(WebServerTest, CgiProgramsRunWithTheCgiConvention) {
  Start();
  // Pages other than CGI runs never wait on a reverse lookup of the peer.
  EXPECT_EQ(Get("GET /cgi-bin/silent.txt HTTP/1.1\r\n\r\n").Status, 404);
  EXPECT_EQ(server_->HostNames().Count(), 0u);
  auto env =
      Get("POST /cgi-bin/env/extra?a%20b HTTP/1.1\r\nHost: shop\r\nContent-Length: 4\r\n"
          "Content-Type: text/plain\r\n\r\nbody");
  ASSERT_EQ(env.Status, 200) << env.Body;
  EXPECT_EQ(env.Header("Content-Type"), "text/plain");
  for (const char* line :
       {"GATEWAY_INTERFACE=CGI/1.1\n", "REQUEST_METHOD=POST\n", "QUERY_STRING=a%20b\n",
        "SCRIPT_NAME=/cgi-bin/env/extra\n", "PATH_INFO=/extra\n", "HTTP_HOST=shop\n",
        "REMOTE_ADDR=127.0.0.1\n", "REMOTE_HOST=localhost\n", "CONTENT_LENGTH=4\n",
        "SERVER_SOFTWARE=Webserver\n", "arg=a b\n"})
    EXPECT_NE(env.Body.find(line), std::string::npos) << line << env.Body;
  EXPECT_EQ(env.Body.find("PATH="), std::string::npos) << "only the CGI variables";
  EXPECT_EQ(env.Body.substr(env.Body.size() - 4), "body");
  EXPECT_EQ(env.Header("Content-Length"), std::to_string(env.Body.size()));

  EXPECT_EQ(Get("GET /cgi-bin/env?-rf HTTP/1.1\r\n\r\n").Status, 403);
  auto silent = Get("GET /cgi-bin/silent HTTP/1.1\r\n\r\n");
  EXPECT_EQ(silent.Status, 500);
  EXPECT_NE(silent.Body.find("CGI script /cgi-bin/silent returned nothing"), std::string::npos);
  auto away = Get("GET /cgi-bin/away HTTP/1.1\r\n\r\n");
  EXPECT_EQ(away.Status, 302);
  EXPECT_EQ(away.Header("Location"), "http://example.test/x");
  EXPECT_EQ(Get("GET /cgi-bin/local HTTP/1.1\r\n\r\n").Status, 403);
  auto inRoot = Get("GET /cgi-bin/inroot HTTP/1.1\r\n\r\n");
  EXPECT_EQ(inRoot.Status, 200);
  EXPECT_EQ(inRoot.Body, "body{}");
  auto status = Get("GET /cgi-bin/status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status.Status, 404);
  EXPECT_EQ(status.Head.substr(0, 26), "HTTP/1.1 404 Not Here\r\nCac");
  EXPECT_EQ(status.Body, "gone");
  // Programs are never sent as files.
  EXPECT_EQ(Get("GET /cgi-bin/ HTTP/1.1\r\n\r\n").Status, 404);
}

TEST_F(WebServerTest, PortalPagesGoToThePortalOnlyWhenTheRequestParsed) {
  auto portal = std::make_shared<FakePortal>();
  Start().SetPortalPages(portal);
  RawHttpClient c(server_->Port());
  c.Send(
      "GET /Login.htm?x=1 HTTP/1.1\r\nAccept-Language: PT-br\r\nReferer: http://a/\r\n"
      "Connection: keep-alive\r\n\r\n");
  auto page = c.Read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 404);  // no template of that name in the web folder
  EXPECT_EQ(page->Body, portal->answer);
  EXPECT_EQ(page->Header("Content-Length"), std::to_string(portal->answer.size()));
  EXPECT_TRUE(c.ClosedWithin(5s));  // a portal page always ends the connection

  // Missing files other than pages go to the portal's not-found page.
  auto missing = Get("GET /gone.css HTTP/1.1\r\n\r\n");
  EXPECT_EQ(missing.Status, 302);
  EXPECT_EQ(missing.Header("Location"), "/notfound.htm");
  auto root = Get("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(root.Status, 200);  // the web folder holds the root's default document
  EXPECT_EQ(root.Body, portal->answer);

  // Malformed requests for portal pages never reach it.
  Get("GET /logout.htm HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx");
  Get("GET /logout.htm%zz HTTP/1.1\r\n\r\n");
  Get("GET /logout.htm HTTP/1\r\n\r\n");
  {
    std::lock_guard lock(portal->mutex);
    ASSERT_EQ(portal->requests.size(), 2u);
    EXPECT_EQ(portal->requests[0].PortalUri, "/login.htm?x=1");
    EXPECT_EQ(portal->requests[0].Language, "pt");
    EXPECT_EQ(portal->requests[0].Referer, "http://a/");
    EXPECT_EQ(portal->requests[0].ClientAddress, "127.0.0.1");
  }
  portal->answer = "HTTP/1.1 302 Temporary Redirect\r\nLocation: /login.htm\r\n\r\n";
  RawHttpClient r(server_->Port());
  r.Send("GET /time.htm HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(r.ClosedWithin(5s));
  EXPECT_EQ(r.Pending(), portal->answer);

  // A page that was not built in time: 503, and the connection ends.
  {
    std::lock_guard lock(portal->mutex);
    portal->busy = true;
  }
  RawHttpClient b(server_->Port());
  b.Send("GET /time.htm HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  auto busy = b.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Status, 503);
  EXPECT_TRUE(b.ClosedWithin(5s));
}

TEST_F(WebServerTest, AFloodAtTheCapIsRefusedWhileOthersAreServed) {
  settings_.MaxConnectionsPerClient = 3;
  settings_.MaxConnections = 5;
  Start();
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(std::make_unique<RawHttpClient>(server_->Port()));
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 3; }, 5s));
  for (int i = 0; i < 4; ++i) {
    RawHttpClient over(server_->Port());
    EXPECT_TRUE(over.ClosedWithin(5s));
    EXPECT_TRUE(over.Pending().empty());
  }
  EXPECT_EQ(server_->RefusedConnections(), 4u);
  // Another client is still served, up to the total cap.
  RawHttpClient honest(server_->Port(), "127.0.0.2");
  honest.Send("GET /a.css HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto r = honest.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "body{}");
  // One log line for the burst.
  std::string log = Log();
  size_t first = log.find("refused");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("refused", first + 1), std::string::npos) << log;
  // Once the flood ends its address is served again.
  flood.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 0; }, 5s));
  EXPECT_EQ(Get("GET /a.css HTTP/1.1\r\n\r\n").Body, "body{}");
}

// Refusals between served connections are one burst: one line, then their count.
TEST_F(WebServerTest, RefusalsAreLoggedOncePerBurstAndThenCounted) {
  settings_.MaxConnectionsPerClient = 1;
  settings_.RefusalBurst = 1h;
  Start();
  RawHttpClient held(server_->Port());
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 1; }, 5s));
  for (int i = 0; i < 5; ++i) {
    RawHttpClient over(server_->Port());
    EXPECT_TRUE(over.ClosedWithin(5s)) << i;
    // Each from an address of its own: one may still be registered while the next comes.
    RawHttpClient honest(server_->Port(), "127.0.0." + std::to_string(10 + i));
    honest.Send("GET /a.css HTTP/1.1\r\n\r\n");
    auto r = honest.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Body, "body{}") << i;
  }
  EXPECT_EQ(server_->RefusedConnections(), 5u);
  EXPECT_EQ(test::Occurrences(Log(), "refused, "), 1u) << Log();
  server_.reset();
  EXPECT_NE(Log().find("Webserver: connections refused: 4 more in "), std::string::npos) << Log();
}

// A burst's count is logged once its time is up, without waiting for the next refusal.
TEST_F(WebServerTest, ABurstOfRefusalsIsCountedWhenItsTimeIsUp) {
  settings_.MaxConnectionsPerClient = 1;
  settings_.RefusalBurst = 200ms;
  Start();
  auto held = std::make_unique<RawHttpClient>(server_->Port());
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 1; }, 5s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RawHttpClient(server_->Port()).ClosedWithin(5s)) << i;
  std::this_thread::sleep_for(400ms);
  held.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return Log().find(" more in ") != std::string::npos; }, 5s))
      << Log();
  // However the refusals fell into bursts, each is in a line or a count.
  std::string log = Log();
  size_t logged = test::Occurrences(log, "refused, ");
  for (size_t at = log.find("refused: "); at != std::string::npos;
       at = log.find("refused: ", at + 1))
    logged += std::stoul(log.substr(at + 9));
  EXPECT_EQ(logged, server_->RefusedConnections()) << log;
  EXPECT_EQ(server_->RefusedConnections(), 3u);
}

TEST_F(WebServerTest, ASlowRequestIsCutAtTheTimeLimit) {
  settings_.RequestTimeout = 1s;
  Start();
  RawHttpClient slow(server_->Port());
  auto start = std::chrono::steady_clock::now();
  slow.Send("GET /a.css HTTP/1.1\r\n");
  std::this_thread::sleep_for(400ms);
  slow.Send("Host: x\r\n");  // a byte now and then does not extend the limit
  auto r = slow.Read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 408);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(slow.ClosedWithin(2s));
}

TEST_F(WebServerTest, TheWatchdogShutsAConnectionAtTheSixthIdleTick) {
  settings_.IdleTick = 100ms;
  Start();
  auto start = std::chrono::steady_clock::now();
  RawHttpClient idle(server_->Port());
  EXPECT_FALSE(idle.ClosedWithin(450ms));
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 0; }, 5s));
  // The ticks start again with the next connection.
  RawHttpClient next(server_->Port());
  EXPECT_TRUE(next.ClosedWithin(3s));
}

TEST_F(WebServerTest, TrafficKeepsAConnectionFromTheIdleWatchdog) {
  settings_.IdleTick = 100ms;
  Start();
  RawHttpClient busy(server_->Port());
  // Fifteen kept-alive requests 60 ms apart span far more than six ticks; each answer
  // starts the count again, so the connection is never shut.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(busy.Send("GET /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")) << i;
    auto r = busy.Read(false, 5s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Body, "body{}");
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(busy.ClosedWithin(3s));  // once quiet, the watchdog shuts it after all
}

TEST_F(WebServerTest, ThreadsFollowTheConnectionsAndOneAlwaysWaitsForTheNext) {
  settings_.ThreadLinger = 200ms;
  Start();
  // Eight connections at once: each has a thread, and one more waits in accept.
  std::vector<std::unique_ptr<RawHttpClient>> open;
  for (int i = 0; i < 8; ++i) open.push_back(std::make_unique<RawHttpClient>(server_->Port()));
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 8; }, 5s));
  EXPECT_GE(server_->ThreadCount(), 9u);
  for (auto& c : open) {
    c->Send("GET /a.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "body{}");
  }
  // A kept connection idle for longer than a thread lingers is still served.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(open[0]->Send("GET /a.css HTTP/1.1\r\n\r\n"));
  auto later = open[0]->Read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Body, "body{}");
  // Once they are gone, the threads that found nothing for the linger time end, all
  // but the last one waiting, which still serves.
  open.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ThreadCount() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_->ThreadCount(), 1u);
  EXPECT_EQ(Get("GET /a.css HTTP/1.1\r\n\r\n").Body, "body{}");
}

TEST_F(WebServerTest, StopEndsEveryConnectionAndJoinsItsThreads) {
  Start();
  std::vector<std::unique_ptr<RawHttpClient>> open;
  for (int i = 0; i < 10; ++i) open.push_back(std::make_unique<RawHttpClient>(server_->Port()));
  open[0]->Send("GET /a.css HTTP/1.1\r\n");  // one in the middle of a request
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ActiveConnectionCount() == 10; }, 5s));
  server_->Stop();
  EXPECT_EQ(server_->ActiveConnectionCount(), 0u);
  EXPECT_FALSE(server_->Running());
  for (auto& c : open) EXPECT_TRUE(c->ClosedWithin(2s));
  RawHttpClient late(server_->Port());
  EXPECT_FALSE(late.Connected());
}

TEST_F(WebServerTest, AFolderWithoutADefaultDocumentDoesNotStart) {
  fs::remove(www_ / "index.html");
  server_ = std::make_unique<TWebServer>(settings_);
  EXPECT_FALSE(server_->Start());
  EXPECT_FALSE(server_->Running());
  EXPECT_NE(Log().find("Access to "), std::string::npos) << Log();
  EXPECT_NE(Log().find("Webserver service failed to start"), std::string::npos) << Log();
}

TEST_F(WebServerTest, APortInUseIsLogged) {
  TTcpSocket taken = TTcpSocket::Listen("127.0.0.1", 0);
  settings_.Port = taken.LocalPort();
  server_ = std::make_unique<TWebServer>(settings_);
  EXPECT_FALSE(server_->Start());
  EXPECT_NE(Log().find("Address already in use"), std::string::npos) << Log();
}

TEST(WebServerSettings, ProcessParametersGiveThePortAndAddress) {
  struct Case {
    std::vector<std::string> parameters;
    uint16_t port;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{}, 80, "0.0.0.0"},
      {{"x", "8080"}, 8080, "0.0.0.0"},
      {{"x", "80a"}, 80, "0.0.0.0"},
      {{"x", "1234567890"}, 80, "0.0.0.0"},
      {{"x", ""}, 0, "0.0.0.0"},
      {{"x", "8080", "192.168.1.1"}, 8080, "192.168.1.1"},
      {{"x", "8080", "192.168.1"}, 8080, "0.0.0.0"},
      {{"x", "8080", "300.1.1.1"}, 8080, "0.0.0.0"},
      {{"x", "8080", "1.2.3.4.5"}, 8080, "0.0.0.0"},
      {{"x", "8080", "1..3.4"}, 8080, "0.0.0.0"},
      {{"x", "8080", " 1.2.3.4"}, 8080, "0.0.0.0"},
      {{"x", "8080", "1.2.3.4 "}, 8080, "0.0.0.0"},
      {{"x", "8080", "1.2.3.04"}, 8080, "1.2.3.04"},
  };
  for (const auto& c : cases) {
    TWebServerSettings s;
    s.ApplyParameters(c.parameters);
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.BindAddress, c.address);
  }
}

}  // namespace
}  // namespace qw
