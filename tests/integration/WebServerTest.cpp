// The real server's web server, spoken to with curl and raw sockets. The web port moves
// with this test's port offset, so it may run beside the other integration tests.
#include <signal.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <thread>

#include "platform/Process.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawHttpClient;

class WebServerIntegrationTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
    PrepareInstalledDataFolder();
  }
  // The web server's settings, with extra lines for its section.
  void Configure(const std::string& webSection, bool hotspot = true) {
    ConfigureWeb(std::string("HotspotEnabled=") + (hotspot ? "1" : "0") + "\r\n", webSection);
  }
  std::string Shipped(const std::string& name) {
    return test::ReadFile(test::SourceDir() + "/data/WebServer/" + name);
  }
};

TEST_F(WebServerIntegrationTest, ServesTheShippedFolderAndReusesKeptConnections) {
  Configure("");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();

  // "/" is the portal's not-found page, which this client (no customer of a gateway)
  // may not see; a missing file leads there.
  EXPECT_NE(RunCurl({Url("/")}).out.find("You can't access this page using IP 127.0.0.1"),
            std::string::npos);
  EXPECT_EQ(RunCurl({Url("/index.html")}).out, Shipped("index.html"));
  EXPECT_EQ(
      RunCurl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", Url("/missing.htm")}).out,
      "302 " + Url("/notfound.htm"));
  EXPECT_EQ(RunCurl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", Url("/folder")}).out,
            "302 " + Url("/folder/"));
  // Conditional requests are answered with the whole file.
  EXPECT_EQ(RunCurl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                     "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", Url("/index.html")})
                .out,
            "200");
  // Two requests over one connection when the client asks to keep it.
  Curl twice = RunCurl({"-v", "-H", "Connection: keep-alive", Url("/index.html"),
                        Url("/Themes/Default/Style.css"), "-o", "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(twice.exit, 0);
  EXPECT_NE(twice.out.find("Re-using existing connection"), std::string::npos) << twice.out;
  // A HEAD request: the head with the file's length, no body.
  Curl head = RunCurl({"-I", Url("/index.html")});
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(Shipped("index.html").size())),
            std::string::npos)
      << head.out;
  Stop(*server);
  EXPECT_FALSE(RawHttpClient(WebPort()).Connected());
}

// HTTP/1.1 clients that send no Connection header (curl, wrk, most libraries) keep their
// connection, and one that says close does not.
TEST_F(WebServerIntegrationTest, HttpOneOneClientsKeepTheirConnectionUnlessTheySayClose) {
  Configure("");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  Curl kept = RunCurl({"-v", Url("/index.html"), Url("/Themes/Default/Style.css"), "-o",
                       "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(kept.exit, 0);
  EXPECT_NE(kept.out.find("Re-using existing connection"), std::string::npos) << kept.out;
  Curl closed = RunCurl({"-v", "-H", "Connection: close", Url("/index.html"),
                         Url("/Themes/Default/Style.css"), "-o", "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(closed.exit, 0);
  EXPECT_EQ(closed.out.find("Re-using existing connection"), std::string::npos) << closed.out;
  Curl old = RunCurl({"-v", "--http1.0", Url("/index.html"), Url("/Themes/Default/Style.css"), "-o",
                      "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(old.exit, 0);
  EXPECT_EQ(old.out.find("Re-using existing connection"), std::string::npos) << old.out;
  Stop(*server);
}

TEST_F(WebServerIntegrationTest, TraversalAndSplittingAttemptsAreRefused) {
  Configure("");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  for (const char* path :
       {"/../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/.%2e/x.htm", "/a%5c..%5cb.htm",
        "/x:y.htm", "//etc/passwd", "/.hidden.htm", "/index.html%00.css"}) {
    Curl r = RunCurl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", Url(path)});
    EXPECT_TRUE(r.out == "403" || r.out == "400") << path << " gave " << r.out;
  }
  Curl split = RunCurl({"-i", "--path-as-is", Url("/folder%0d%0aSet-Cookie:%20stolen=1")});
  EXPECT_EQ(split.out.find("stolen"), std::string::npos) << split.out;
  EXPECT_EQ(split.out.rfind("HTTP/1.1 403", 0), 0u) << split.out;
  // Raw bytes curl will not send: a bare LF inside a header line.
  RawHttpClient raw(WebPort());
  raw.Send("GET /index.html HTTP/1.1\r\nHost: a\nX: b\r\n\r\n");
  auto r = raw.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  Stop(*server);
}

TEST_F(WebServerIntegrationTest, RunsACgiProgramOfItsOwn) {
  test::TempDir www;
  fs::permissions(www.Path(), fs::perms(0755));
  test::WriteFile(www / "index.html", "home");
  fs::create_directories(www / "cgi-bin");
  test::WriteFile(www / "cgi-bin/hello",
                  "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                  "printf 'query=%s method=%s arg=%s body=' \"$QUERY_STRING\" "
                  "\"$REQUEST_METHOD\" \"$1\"\ncat\n");
  fs::permissions(www / "cgi-bin/hello", fs::perms(0755));
  Configure("RootFolder=" + www.Path() + "\r\n");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  EXPECT_EQ(RunCurl({"-d", "posted", Url("/cgi-bin/hello?a%20b")}).out,
            "query=a%20b method=POST arg=a b body=posted");
  EXPECT_EQ(RunCurl({Url("/cgi-bin/hello?x=1")}).out, "query=x=1 method=GET arg= body=");
  EXPECT_EQ(RunCurl({"-o", "/dev/null", "-w", "%{http_code}", Url("/cgi-bin/hello?-x")}).out,
            "403");
  Stop(*server);
}

TEST_F(WebServerIntegrationTest, AFloodAtTheCapLeavesAnHonestClientServed) {
  Configure("MaxConnectionsPerClient=8\r\n");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  std::this_thread::sleep_for(200ms);  // the probe connections of WaitForWeb have ended
  std::vector<std::unique_ptr<RawHttpClient>> flood;
  for (int i = 0; i < 8; ++i) flood.push_back(std::make_unique<RawHttpClient>(WebPort()));
  std::this_thread::sleep_for(200ms);
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    RawHttpClient over(WebPort());
    refused += over.ClosedWithin(2s) && over.Pending().empty();
  }
  EXPECT_EQ(refused, 50);
  Curl honest = RunCurl({"--interface", "127.0.0.2", Url("/index.html")});
  EXPECT_EQ(honest.out, Shipped("index.html"));
  EXPECT_NE(Log().find("refused"), std::string::npos) << Log();
  Stop(*server);  // with the flood's connections still open
}

TEST_F(WebServerIntegrationTest, ASlowClientIsCutAtTheRequestTimeLimit) {
  Configure("RequestTimeout=2\r\n");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  RawHttpClient slow(WebPort());
  auto start = std::chrono::steady_clock::now();
  for (char c : std::string("GET /index.html HTTP/1.1\r\n")) {
    slow.Send(std::string(1, c));
    if (slow.ClosedWithin(150ms)) break;
  }
  auto r = slow.Read(false, 10s);
  ASSERT_TRUE(r) << slow.Pending();
  EXPECT_EQ(r->Status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  Stop(*server);
}

TEST_F(WebServerIntegrationTest, WithoutTheSwitchNothingListens) {
  Configure("", false);
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil([this] { return RawHttpClient(CommandPort()).Connected(); }, 30s))
      << Log();
  EXPECT_FALSE(RawHttpClient(WebPort()).Connected());
  Stop(*server);
}

}  // namespace
}  // namespace qw
