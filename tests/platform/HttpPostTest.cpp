// HttpPost (and HttpGet's trust settings) against a python3 http.server stub on loopback,
// over http and over https with a certificate of an authority made by openssl for the test.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "support/OutsidePeers.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class HttpPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  HttpOptions Options(const std::string& caFile = {}) {
    HttpOptions o;
    o.connectTimeout = 5s;
    o.timeout = 20s;
    o.caFile = caFile;
    return o;
  }
  test::TempDir dir_;
};

TEST_F(HttpPostTest, PostsTheBodyAndHeadersAndReturnsAnyStatus) {
  test::WebServiceStub stub(dir_);
  ASSERT_TRUE(stub.Started()) << stub.Log();
  const std::string body = "<a>caff\xC3\xA8 & \"1\"</a>" + std::string(5000, 'x');
  HttpAnswer ok =
      HttpPost(stub.Url("/echo"), body,
               {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"urn:x/Op\""}, Options());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, body);
  EXPECT_EQ(ok.contentType, "text/plain; charset=utf-8");

  HttpAnswer failed = HttpPost(stub.Url("/error500"), "x", {"Content-Type: text/xml"}, Options());
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("Internal error"), std::string::npos);

  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].soapAction, "\"urn:x/Op\"");
  EXPECT_EQ(requests[0].contentType, "text/xml; charset=utf-8");
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(HttpPostTest, AHeaderLineWithALineBreakSendsNothing) {
  test::WebServiceStub stub(dir_);
  ASSERT_TRUE(stub.Started()) << stub.Log();
  const std::string headers[] = {"SOAPAction: a\r\nX-Evil: 1", "SOAPAction: a\nb",
                                 std::string("A: \0b", 5)};
  for (const std::string& header : headers)
    EXPECT_THROW(HttpPost(stub.Url("/echo"), "x", {header}, Options()), EHttpError);
  EXPECT_TRUE(stub.Requests().empty());
}

TEST_F(HttpPostTest, AHeldAnswerEndsAtTheTimeoutAndALongOneAtTheLimit) {
  test::WebServiceStub stub(dir_);
  ASSERT_TRUE(stub.Started()) << stub.Log();
  HttpOptions quick = Options();
  quick.timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(HttpPost(stub.Url("/hold/8"), "x", {}, quick), EHttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  HttpOptions small = Options();
  small.maxBody = 100;
  EXPECT_THROW(HttpPost(stub.Url("/echo"), std::string(1000, 'y'), {}, small), EHttpError);
}

TEST_F(HttpPostTest, RefusedConnectionAndOtherSchemesRaise) {
  uint16_t port;
  {
    test::SilentListener gone;
    port = gone.Port();
  }
  EXPECT_THROW(HttpPost("http://127.0.0.1:" + std::to_string(port) + "/", "x", {}, Options()),
               EHttpError);
  EXPECT_THROW(HttpPost("file:///etc/passwd", "x", {}, Options()), EHttpError);
  EXPECT_THROW(HttpPost("smtp://127.0.0.1/", "x", {}, Options()), EHttpError);
}

TEST_F(HttpPostTest, HttpsIsVerifiedAgainstTheGivenAuthority) {
  std::string error;
  test::TestCertificates certs;
  ASSERT_TRUE(certs.Make(dir_, error)) << error;
  test::WebServiceStub stub(dir_, &certs);
  ASSERT_TRUE(stub.Started()) << stub.Log();

  HttpAnswer ok = HttpPost(stub.Url("/echo"), "verified", {}, Options(certs.caFile));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "verified");
  EXPECT_NE(HttpGet(stub.Url("/page/198.51.100.3"), Options(certs.caFile)).find("198.51.100.3"),
            std::string::npos);

  // Another authority, and the system's (which never signed the test's certificate).
  EXPECT_THROW(HttpPost(stub.Url("/echo"), "x", {}, Options(certs.otherCaFile)), EHttpError);
  EXPECT_THROW(HttpPost(stub.Url("/echo"), "x", {}, Options()), EHttpError);
  EXPECT_THROW(HttpGet(stub.Url("/page/1.2.3.4"), Options(certs.otherCaFile)), EHttpError);

  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the refused exchanges carried no request";
}

TEST(HttpClientUrl, CredentialsAreLeftOutOfLogLines) {
  EXPECT_EQ(UrlWithoutCredentials("https://user:pw@host.example/a@b"), "https://host.example/a@b");
  EXPECT_EQ(UrlWithoutCredentials("http://host.example/x?u=a@b"), "http://host.example/x?u=a@b");
  EXPECT_EQ(UrlWithoutCredentials("http://host.example"), "http://host.example");
}

}  // namespace
}  // namespace qw
