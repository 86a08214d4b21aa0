// The real server's payment notification page, sent by curl as the provider sends it and
// confirmed with an https stub of the provider: the confirmation comes first, a provider
// that cannot be asked gets 503 so that it sends again, and the resend credits once.
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "support/PaymentProviderStub.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class PaymentNotificationIntegrationTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (!FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
    if (std::string missing = test::PeersMissing(false); !missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(tls_.Make(peers_, error)) << error;
    stub_ = std::make_unique<test::PaymentProviderStub>(peers_, &tls_);
    ASSERT_TRUE(stub_->Started());
    PrepareInstalledDataFolder();
    ConfigureWeb(
        "HotspotEnabled=1\r\n[PayPal]\r\nEmailAccount=shop@example.com\r\n"
        "Currency=EUR\r\nPaymentValidationEndpoint=" +
        stub_->Url("switch") + "\r\nPaymentValidationCAFile=" + tls_.caFile + "\r\n");
  }
  std::string Notify(const std::string& txn) {
    const std::string body =
        "mc_gross=10.00&payment_status=Completed&receiver_email=shop%40example.com&"
        "mc_currency=EUR&txn_id=" +
        txn;
    return RunCurl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body,
                    Url("/paypalipn.htm?Username=demo2026&ModNav=1&isrecharge=true")})
        .out;
  }
  double Balance() {
    const std::string db = Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
    return std::stod(test::FirstRow(db, "Select Balance From Users Where Login='demo2026'").at(0));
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
  // Each confirmation carried the body as it was sent.
  const std::vector<std::string> bodies = stub_->Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[1].substr(bodies[1].size() - 21), "&cmd=_notify-validate");
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
