// The real server's payment notification page, sent by curl as the provider sends it and
// confirmed with an https stub of the provider: the confirmation comes first, a provider
// that cannot be asked or a database that cannot be written gets 503 so that it sends
// again, and the resend credits once. While the provider holds its answer, the server goes
// on answering pages and RADIUS requests. Forged notifications cost few post-backs.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "CommonQuaywise/Md5.h"
#include "platform/Process.h"
#include "support/ChildProcess.h"
#include "support/PaymentProviderStub.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPaymentSecret = "s3cretForPaymentTests";

class PaymentNotificationIntegrationTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
    if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
    if (std::string missing = test::PeersMissing(false); !missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(tls_.Make(peers_, error)) << error;
    stub_ = std::make_unique<test::PaymentProviderStub>(peers_, &tls_);
    ASSERT_TRUE(stub_->Started());
    PrepareInstalledDataFolder();
    ConfigureWeb("HotspotEnabled=1\r\nRadiusServerEnabled=1\r\nRadiusSharedSecret=" +
                 std::string(kPaymentSecret) +
                 "\r\n[PayPal]\r\nEmailAccount=shop@example.com\r\n"
                 "Currency=EUR\r\nPaymentValidationsPerAddressPerMinute=5\r\n"
                 "PaymentValidationEndpoint=" +
                 stub_->Url("switch") + "\r\nPaymentValidationCAFile=" + tls_.caFile + "\r\n");
  }
  std::string Notify(const std::string& txn, const std::string& receiver = "shop") {
    const std::string body = "mc_gross=10.00&payment_status=Completed&receiver_email=" + receiver +
                             "%40example.com&mc_currency=EUR&txn_id=" + txn;
    return RunCurl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body,
                    Url("/paypalipn.htm?Username=demo2026&ModNav=1&isrecharge=true")})
        .out;
  }
  std::string MainDb() const {
    return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  }
  double Balance() {
    return std::stod(
        test::FirstRow(MainDb(), "Select Balance From Users Where Login='demo2026'").at(0));
  }
  // A customer's CHAP login, as an access gateway asks it.
  std::string AskRadius() {
    const std::string challenge = "0123456789abcdef";
    const std::string response = MD5DigestToHex(
        MD5OfString(std::string(1, '\0') + ComputePasswordMD5("demo26") + challenge));
    std::string hex;
    for (unsigned char c : challenge) {
      hex += "0123456789abcdef"[c >> 4];
      hex += "0123456789abcdef"[c & 15];
    }
    const std::string nas = test::FirstRow(MainDb(), "Select NASIdentifier From Locations").at(0);
    const std::string request =
        test::PutFile(peers_, "access.txt",
                      "User-Name = \"demo2026\"\nCHAP-Password = 0x00" + response +
                          "\nCHAP-Challenge = 0x" + hex + "\nNAS-Identifier = \"" + nas +
                          "\"\nAcct-Session-Id = \"P-1\"\nFramed-IP-Address = 127.0.1.20\n"
                          "Calling-Station-Id = \"aa:bb:cc:00:11:22\"\n");
    return RunProcess({"radclient", "-x", "-r", "5", "-t", "2", "-f", request,
                       "127.0.0.1:" + std::to_string(TestPort(1812)), "auth", kPaymentSecret})
        .output;
  }

  test::TempDir peers_;
  test::TestCertificates tls_;
  std::unique_ptr<test::PaymentProviderStub> stub_;
};

TEST_F(PaymentNotificationIntegrationTest, ConfirmedFirstAndCreditedOnceAcrossResends) {
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  const double before = Balance();
  stub_->SetMode("drop");
  EXPECT_EQ(Notify("T1"), "503");
  EXPECT_DOUBLE_EQ(Balance(), before);
  stub_->SetMode("verified");
  EXPECT_EQ(Notify("T1"), "200");
  EXPECT_DOUBLE_EQ(Balance(), before + 10);
  EXPECT_EQ(Notify("T1"), "200");
  stub_->SetMode("invalid");
  EXPECT_EQ(Notify("T2"), "200");
  EXPECT_DOUBLE_EQ(Balance(), before + 10);
  // Each confirmation carried the body as it was sent; the transaction already applied
  // was not asked again.
  const std::vector<std::string> bodies = stub_->Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].substr(bodies[1].size() - 21), "&cmd=_notify-validate");
  // While the provider holds its answer: a page and a RADIUS request are answered.
  stub_->SetMode("hold/4");
  auto held = std::async(std::launch::async, [this] { return Notify("T3"); });
  ASSERT_TRUE(test::WaitUntil([this] { return stub_->Bodies().size() == 4; }, 20s));
  const test::WebServerFixture::Curl page =
      RunCurl({"-o", "/dev/null", "-w", "%{http_code}", Url("/login.htm")});
  const std::string radius = AskRadius();
  const bool stillHeld = held.wait_for(0s) == std::future_status::timeout;
  const double loggedIn = Balance();  // the login's session may have charged its start
  EXPECT_EQ(page.out, "200");
  EXPECT_NE(radius.find("Access-Accept"), std::string::npos) << radius << Log() << Output();
  EXPECT_TRUE(stillHeld);
  EXPECT_EQ(held.get(), "200");
  EXPECT_DOUBLE_EQ(Balance(), loggedIn + 10);
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

// Another program holds the database while a confirmed payment comes: it is answered 503
// and logged by its transaction, login and amount; nothing is kept, and the provider's
// resend credits it once.
TEST_F(PaymentNotificationIntegrationTest, ADatabaseThatCannotBeWrittenAnswersBusyUntilTheResend) {
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  const double before = Balance();
  stub_->SetMode("verified");
  const std::string held = peers_.Path() + "/held.txt";
  {
    test::ChildProcess holder(
        {test::kDebianPython, "-c",
         "import sqlite3, sys, time\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
         "c.execute('BEGIN EXCLUSIVE')\n"
         "print('held', flush=True)\n"
         "time.sleep(120)\n",
         MainDb()},
        held);
    ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFile(held).find("held") == 0; }, 30s))
        << test::ReadFile(held);
    EXPECT_EQ(Notify("TL1"), "503");
  }
  EXPECT_DOUBLE_EQ(Balance(), before);
  EXPECT_EQ(test::FirstRow(MainDb(), "Select Count(*) From PaymentNotifications").at(0), "0");
  const std::string log = Log();
  EXPECT_NE(log.find("transaction TL1, login demo2026, amount 10.00"), std::string::npos) << log;
  EXPECT_EQ(Notify("TL1"), "200");
  EXPECT_EQ(Notify("TL1"), "200");
  EXPECT_DOUBLE_EQ(Balance(), before + 10);
  EXPECT_EQ(test::FirstRow(MainDb(), "Select Count(*) From PaymentNotifications").at(0), "1");
}

// Forged notifications: those that name another receiver are answered without a
// post-back; plausible ones from one sender have the provider asked five times a minute,
// the rest answered busy.
TEST_F(PaymentNotificationIntegrationTest, ForgedNotificationsCostFewPostBacks) {
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log() << Output();
  const double before = Balance();
  stub_->SetMode("invalid");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Notify("TR" + std::to_string(i), "thief"), "200");
  EXPECT_EQ(stub_->Bodies().size(), 0u);
  std::map<std::string, int> answers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) ++answers[Notify("TF" + std::to_string(i))];
  // Five in each minute the flood lasted (one, unless the machine is very busy).
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start)
          .count() +
      1;
  EXPECT_GE(answers["200"], 5);
  EXPECT_LE(answers["200"], 5 * minutes);
  EXPECT_EQ(answers["200"] + answers["503"], 30);
  EXPECT_EQ(stub_->Bodies().size(), static_cast<size_t>(answers["200"]));
  EXPECT_DOUBLE_EQ(Balance(), before);
}

}  // namespace
}  // namespace qw
