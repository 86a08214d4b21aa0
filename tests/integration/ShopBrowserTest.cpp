// A prepaid ticket bought in a real browser (Debian's Chromium, headless, over
// tests/browser/PortalBrowser.mjs) from the real server: the payment form reaches the
// provider's stub at the database's price, whatever the page offered, and the provider's
// confirmed notification mails the ticket's code (Debian's aiosmtpd). The browser, the
// server and the stubs run in a network namespace of their own, where the browser's
// address 10.77.0.20 is a host of the customers' LAN.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/Process.h"
#include "support/OutsidePeers.h"
#include "support/PaymentProviderStub.h"
#include "support/PortalBrowser.h"
#include "support/RawHttpClient.h"
#include "support/ServerProcess.h"
#include "support/SqliteRow.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

using test::kCustomer;

class ShopBrowserTest : public test::WebServerFixture {
 protected:
  void SetUp() override {
    if (const std::string why = test::BrowserMissing(); !why.empty()) GTEST_SKIP() << why;
    if (std::string missing = test::PeersMissing(true); !missing.empty()) GTEST_SKIP() << missing;
    if (!FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
    netns_.emplace(test::TestNetns::kLoopbackOnly);
    if (!netns_->Why().empty()) GTEST_SKIP() << "the LAN's hosts: " << netns_->Why();
    // This thread, and the server, browser and stubs it starts, move to the namespace.
    ASSERT_TRUE(netns_->Enter());
    ASSERT_EQ(
        RunProcess({"ip", "addr", "add", std::string(kCustomer) + "/32", "dev", "lo"}).exitCode, 0);
    std::string error;
    ASSERT_TRUE(tls_.Make(peers_, error)) << error;
    payPage_.emplace(peers_, nullptr, "pay");
    provider_.emplace(peers_, &tls_, "ipn");
    smtp_.emplace(peers_);
    ASSERT_TRUE(payPage_->Started() && provider_->Started() && smtp_->Started());
    PrepareInstalledDataFolder();
    ConfigureWeb(
        "HotspotEnabled=1\r\nAccessPointMode=0\r\nIPRouterLANStr=10.77.0.1\r\n"
        "SmtpServer=127.0.0.1\r\nSmtpPort=" +
        std::to_string(smtp_->Port()) +
        "\r\n[PayPal]\r\nUsePayPal=1\r\nEmailAccount=shop@example.com\r\n"
        "Currency=EUR\r\nPaymentPageAddress=" +
        payPage_->Url("pay") + "\r\nPaymentValidationEndpoint=" + provider_->Url("verified") +
        "\r\nPaymentValidationCAFile=" + tls_.caFile + "\r\n");
  }
  void TearDown() override {
    smtp_.reset();
    provider_.reset();
    payPage_.reset();
    netns_.reset();
  }
  std::string MainDb() const {
    return Data("Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db");
  }

  std::optional<test::TestNetns> netns_;
  test::TempDir peers_;
  test::TestCertificates tls_;
  std::optional<test::PaymentProviderStub> payPage_;
  std::optional<test::PaymentProviderStub> provider_;
  std::optional<test::SmtpPeer> smtp_;
};

TEST_F(ShopBrowserTest, ABoughtTicketIsPaidAtItsPriceAndItsCodeMailed) {
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil(
      [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
      << Log() << Output();
  test::FirstRow(MainDb(),
                 "Insert Into Users (Login, UserType, Sold, NavigationMode, Balance, "
                 "IDWIFIWeeklyRatePlan) Values ('QWTK0001', 1, 0, 1, 7.5, 1)");
  const std::string steps =
      "{\"go\":\"" + Url("/buyticket.htm", kCustomer) +
      "\"},{\"read\":\"offer\"},{\"fill\":{\"#EMail\":\"buyer@example.com\"}},"
      "{\"click\":\"form[name=formBuyTicket] button\"},{\"load\":true},{\"read\":\"paid\"}";
  std::string walk = test::WalkInBrowser(root_.Path(), steps);
  EXPECT_NE(walk.find("QWTK0001"), std::string::npos) << walk;
  // The stub's pay page got the form at the ticket's price.
  std::vector<std::string> posts = payPage_->Bodies();
  ASSERT_EQ(posts.size(), 1u) << walk;
  EXPECT_NE(posts[0].find("amount=7.50"), std::string::npos) << posts[0];
  EXPECT_NE(walk.find("7.50"), std::string::npos) << walk;
  EXPECT_EQ(test::FirstRow(MainDb(),
                           "Select Note Is Not Null From Users Where "
                           "Login='QWTK0001'")
                .at(0),
            "1");
  // The provider's notification, as the form's notify address carries it.
  const std::string body =
      "mc_gross=7.50&payment_status=Completed&receiver_email=shop%40example.com&"
      "mc_currency=EUR&txn_id=TX1";
  test::WebServerFixture::Curl sent = RunCurl(
      {"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body,
       Url("/paypalipn.htm?Username=QWTK0001&ModNav=1&isticket=true&ticket=QWTK0001&amount=7.50&"
           "EMail=buyer%40example.com",
           kCustomer)});
  EXPECT_EQ(sent.out, "200");
  EXPECT_EQ(test::FirstRow(MainDb(), "Select Sold From Users Where Login='QWTK0001'").at(0), "1");
  ASSERT_TRUE(test::WaitUntil([this] { return !smtp_->Mails().empty(); }, 30s)) << Log();
  const auto mail = smtp_->Mails().at(0);
  EXPECT_NE(mail.fields.at("body").find("QWTK0001"), std::string::npos);
  EXPECT_NE(mail.fields.at("to").find("buyer@example.com"), std::string::npos);
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

// A host of the LAN without a session posts the ticket form for every ticket: it holds two
// reserved, and the other tickets stay on sale.
TEST_F(ShopBrowserTest, OneHostHoldsTwoTicketsReservedAndTheOthersRemainOnSale) {
  auto server = Start();
  ASSERT_TRUE(test::WaitUntil(
      [this] { return test::RawHttpClient(WebPort(), kCustomer, kCustomer).Connected(); }, 30s))
      << Log() << Output();
  for (int i = 1; i <= 6; ++i)
    test::FirstRow(MainDb(),
                   "Insert Into Users (Login, UserType, Sold, NavigationMode, Balance, "
                   "IDWIFIWeeklyRatePlan) Values ('QWTK000" +
                       std::to_string(i) + "', 1, 0, 1, " + std::to_string(5 + i) + ", 1)");
  int forms = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string body = "btBuy=1&NavigationMode=1&EMail=buyer%40example.com&SelectedTicket=" +
                             std::string("QWTK000") + std::to_string(i);
    const std::string page = RunCurl({"--data-binary", body, Url("/buyticket.htm", kCustomer)}).out;
    if (page.find("name=amount") != std::string::npos) ++forms;
  }
  EXPECT_EQ(forms, 2);
  EXPECT_EQ(test::FirstRow(MainDb(),
                           "Select Count(*) From Users Where UserType=1 And Note Is Not "
                           "Null")
                .at(0),
            "2");
  const std::string offers = RunCurl({Url("/buyticket.htm", kCustomer)}).out;
  EXPECT_NE(offers.find("QWTK0006#"), std::string::npos) << offers;
  server->Signal(SIGTERM);
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 0) << Log() << Output();
}

}  // namespace
}  // namespace qw
