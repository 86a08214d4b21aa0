// Payment notifications over the real database, sessions and an https stub of the payment
// provider: only a confirmed, complete payment to this shop at the order's price changes
// anything, and each transaction applies once, across restarts and resends.
#include "portal/PaymentNotification.h"

#include <filesystem>
#include <future>

#include "CommonQuaywise/CommonUtils.h"
#include "datastore/GestoreCassa.h"
#include "platform/EventLoop.h"
#include "platform/HttpClient.h"
#include "portal/ConnectionManagerPortal.h"
#include "portal/PortalEngineFixture.h"
#include "portal/PortalPageQueue.h"
#include "portal/ShopOrders.h"
#include "sessions/LoginSupport.h"
#include "support/OutsidePeers.h"
#include "support/PaymentProviderStub.h"

namespace qw {
namespace {

constexpr const char* kShop = "shop@example.com";

class PaymentNotificationTest : public test::LoginTest {
 protected:
  void SetUp() override {
    test::LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::string missing = test::PeersMissing(false); !missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(tls_.Make(dir_, error)) << error;
    stub_ = std::make_unique<test::PaymentProviderStub>(dir_, &tls_);
    ASSERT_TRUE(stub_->Started());
    GestoreCassa.Set(std::make_unique<TGestoreCassa>());
    ServerConfig->EmailAccount = kShop;
    ServerConfig->Currency = "EUR";
    ServerConfig->PaymentValidationEndpoint = stub_->Url("verified");
    ServerConfig->PaymentValidationCAFile = tls_.caFile;
    ServerConfig->PaymentValidationTimeout = 10;
    NewEngine();
  }
  void TearDown() override {
    engine_.reset();
    GestoreCassa.Reset();
    test::LoginTest::TearDown();
  }
  // A restart: a new page engine and connection manager on the same database.
  void NewEngine() {
    TWebEngineSettings settings;
    settings.Folder = test::SourceDir() + "/data/WebServer";
    engine_ = std::make_unique<TWebEngine>(settings);
    engine_->SetSessions(std::make_shared<TConnectionManagerPortal>());
    network_->lan = "192.168.5.1";
    engine_->SetNetwork(network_);
  }
  static std::string Body(const std::string& txn, const std::string& gross = "10.00",
                          const std::string& extra = "") {
    return "mc_gross=" + gross + "&protection_eligibility=Eligible&payer_id=X%2BY&" +
           "payment_status=Completed&receiver_email=shop%40example.com&mc_currency=EUR&txn_id=" +
           txn + extra;
  }
  // The provider's notification as a connection hands it over: confirmed first, then built.
  // False when it was answered as busy.
  bool Notify(const std::string& query, const std::string& body) {
    TPortalRequest r;
    r.ClientAddress = "198.51.100.7";
    r.PortalUri = "/paypalipn.htm?" + ascii::LowerCase(query);
    r.PostBody = body;
    if (!validator_.Validate(r)) return false;
    std::string page = engine_->DispatchPortalPage(r);
    EXPECT_NE(page.find("OK"), std::string::npos) << page;
    return true;
  }
  int64_t Applied() { return Scalar("Select Count(*) From PaymentNotifications").AsInteger(); }

  test::TempDir dir_;
  test::TestCertificates tls_;
  std::unique_ptr<test::PaymentProviderStub> stub_;
  std::shared_ptr<test::FakeNetwork> network_ = std::make_shared<test::FakeNetwork>();
  std::unique_ptr<TWebEngine> engine_;
  TPaymentValidator validator_;
};

TEST_P(PaymentNotificationTest, OnlyAConfirmedCompletePaymentToTheShopCreditsOnce) {
  const int32_t ada = AddUser("ada", [](TDbRecord& u) { u.Set("NavigationMode", 4); });
  const std::string recharge = "Username=ada&ModNav=1&isrecharge=true";
  // The body goes back byte for byte, with the command after it.
  ASSERT_TRUE(Notify(recharge, Body("T1")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(20.0));
  EXPECT_EQ(
      Scalar("Select NavigationMode From Users Where IDUser=" + std::to_string(ada)).AsInteger(),
      1);
  ASSERT_EQ(stub_->Bodies().size(), 1u);
  EXPECT_EQ(stub_->Bodies()[0], Body("T1") + "&cmd=_notify-validate");
  // The same transaction again, or after a restart: nothing more.
  ASSERT_TRUE(Notify(recharge, Body("T1")));
  NewEngine();
  ASSERT_TRUE(Notify(recharge, Body("T1")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(20.0));
  EXPECT_EQ(Applied(), 1);
  struct Case {
    const char* what;
    std::string body;
  } refused[] = {
      {"pending", ReplaceAllStr("Completed", "Pending", Body("T2"))},
      {"another receiver", ReplaceAllStr("shop%40", "thief%40", Body("T3"))},
      {"another currency", ReplaceAllStr("EUR", "USD", Body("T4"))},
      {"no transaction", Body("")},
      {"no amount", Body("T5", "")},
      {"a negative amount", Body("T6", "-5.00")},
      {"a forged amount", Body("T7", "1e3")},
  };
  for (const Case& c : refused) {
    ASSERT_TRUE(Notify(recharge, c.body)) << c.what;
    EXPECT_EQ(Balance(ada), Money::FromDouble(20.0)) << c.what;
  }
  // Not confirmed.
  ServerConfig->PaymentValidationEndpoint = stub_->Url("invalid");
  ASSERT_TRUE(Notify(recharge, Body("T8")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(20.0));
  // A share of the payment is credited.
  ServerConfig->PaymentValidationEndpoint = stub_->Url("verified");
  ServerConfig->PercentageAccredited = 90;
  ASSERT_TRUE(Notify(recharge, Body("T9")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(29.0));
  // Without a login nothing happens.
  ASSERT_TRUE(Notify("ModNav=1&isrecharge=true", Body("T10")));
  EXPECT_EQ(Applied(), 2);
}

TEST_P(PaymentNotificationTest, AProviderThatCannotBeAskedGetsBusyAndTheResendCreditsOnce) {
  const int32_t ada = AddUser("ada");
  const std::string recharge = "Username=ada&ModNav=1&isrecharge=true";
  // Nobody listens, or the peer is not the provider (another authority), or it hangs up.
  test::SilentListener closed;
  for (const std::string& endpoint :
       {std::string("https://127.0.0.1:1/cgi-bin/webscr"), stub_->Url("drop"),
        "http://127.0.0.1:" + std::to_string(closed.Port()) + "/cgi-bin/webscr"}) {
    ServerConfig->PaymentValidationEndpoint = endpoint;
    EXPECT_FALSE(Notify(recharge, Body("T1"))) << endpoint;
  }
  ServerConfig->PaymentValidationEndpoint = stub_->Url("verified");
  ServerConfig->PaymentValidationCAFile = tls_.otherCaFile;
  EXPECT_FALSE(Notify(recharge, Body("T1")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(10.0));
  ServerConfig->PaymentValidationCAFile = tls_.caFile;
  EXPECT_TRUE(Notify(recharge, Body("T1")));
  EXPECT_TRUE(Notify(recharge, Body("T1")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(20.0));
  EXPECT_THROW(PostHTTPSForm("http://127.0.0.1:1/x", "a=1", "", std::chrono::seconds(1)),
               EHttpError);
}

TEST_P(PaymentNotificationTest, APackageIsAppliedAtItsPriceAndExtendedWhileItRuns) {
  const int32_t ada = AddUser("ada");
  TDbRecord p;
  p.Set("IDWeeklyRatePlan", plan_);
  p.Set("Description", "Two hours");
  p.Set("Minutes", 120);
  p.Set("Cost", 5.0);
  p.Set("Duration", 30);
  SetFieldBool(p, "AllowSale", true);
  const int32_t id = Insert("TimeRates", p);
  const std::string query =
      "Username=ada&ModNav=4&issubscription=true&IDSubscription=" + std::to_string(id);
  ASSERT_TRUE(Notify(query, Body("T1", "4.99")));
  EXPECT_EQ(Applied(), 0);
  ASSERT_TRUE(Notify(query, Body("T2", "5.00")));
  auto row = [&](const char* column) {
    return Scalar(std::string("Select ") + column +
                  " From Users Where IDUser=" + std::to_string(ada));
  };
  const TDateTime today = std::floor(Now());
  EXPECT_EQ(row("NavigationMode").AsInteger(), 4);
  EXPECT_NEAR(row("AvailableTime").AsDateTime(), 120.0 / 1440, 1e-6);
  EXPECT_NEAR(row("FlatEndDate").AsDateTime(), today + 30, 1e-6);
  // Bought again while it runs: the end moves on, the start stays.
  clock_.AddSeconds(86400 * 2);
  ASSERT_TRUE(Notify(query, Body("T3", "5.00")));
  EXPECT_NEAR(row("FlatStartingDate").AsDateTime(), today, 1e-6);
  EXPECT_NEAR(row("FlatEndDate").AsDateTime(), today + 60, 1e-6);
  EXPECT_EQ(Applied(), 2);
}

TEST_P(PaymentNotificationTest, AnOpenSessionIsCreditedItsPendingPaymentOnly) {
  const int32_t ada = AddUser("ada");
  TPortalLoginRequest login;
  login.Login = "ADA";
  login.Password = ascii::UpperCase(ComputePasswordMD5("secret"));
  login.ClientAddress = "192.168.5.20";
  login.MacAddress = "00-11-22-33-44-20";
  int index = -1;
  {
    ServerLockGuard lock(ServerLock());
    index = TConnectionManagerPortal().Login(login).SessionIndex;
  }
  ASSERT_GE(index, 0) << Log();
  const std::string recharge = "Username=ada&ModNav=1&isrecharge=true";
  // No payment form shown on the LAN: nothing.
  ASSERT_TRUE(Notify(recharge, Body("T1", "7.00")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(10.0));
  {
    ServerLockGuard lock(ServerLock());
    ConnectionManager->Session(index).PendingPayment = Money::FromDouble(7.0);
    ConnectionManager->Session(index).PaymentPending = true;
  }
  ASSERT_TRUE(Notify(recharge, Body("T2", "6.99")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(10.0));
  ASSERT_TRUE(Notify(recharge, Body("T3", "7.00")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(17.0));
  ServerLockGuard lock(ServerLock());
  EXPECT_FALSE(ConnectionManager->Session(index).PaymentPending);
  EXPECT_EQ(ConnectionManager->Session(index).Balance, Money::FromDouble(17.0));
}

TEST_P(PaymentNotificationTest, APaidTicketIsHandedOverOnceAndALateOneGetsALikeTicket) {
  auto ticket = [&](const std::string& code, const char* note) {
    return AddUser(code, [&](TDbRecord& u) {
      u.Set("UserType", 1);
      u.Set("Balance", 5.0);
      SetFieldBool(u, "Sold", false);
      if (note) u.Set("Note", note);
    });
  };
  const int32_t tk1 = ticket("TK000001", nullptr);
  // A reservation of long ago is released by a ticket payment.
  const int32_t tk2 =
      ticket("TK000002", std::to_string((MinuteOfWeek(Now()) + 10080 - 45) % 10080).c_str());
  auto sold = [&](int32_t id) {
    return Scalar("Select Sold From Users Where IDUser=" + std::to_string(id)).AsInteger() != 0;
  };
  auto paid = [](const char* code) {
    return std::string("Username=") + code + "&ModNav=1&isticket=true&ticket=" + code +
           "&amount=5.00&EMail=buyer%40example.com";
  };
  ASSERT_TRUE(Notify(paid("TK000001"), Body("T0", "4.00")));
  EXPECT_FALSE(sold(tk1));
  ASSERT_TRUE(Notify(paid("TK000001"), Body("T1", "5.00")));
  EXPECT_TRUE(sold(tk1));
  EXPECT_TRUE(Scalar("Select Note From Users Where IDUser=" + std::to_string(tk2)).IsNull());
  // Paid again by another customer meanwhile: the like ticket.
  ASSERT_TRUE(Notify(paid("TK000001"), Body("T2", "5.00")));
  EXPECT_TRUE(sold(tk2));
  // None left: recorded for a refund.
  ASSERT_TRUE(Notify(paid("TK000001"), Body("T3", "5.00")));
  EXPECT_EQ(Applied(), 3);
  EXPECT_NE(Log().find("refund 5.00 to buyer@example.com"), std::string::npos) << Log();
}

// The post-back waits on the connection's thread: meanwhile the main loop builds other
// pages.
TEST_P(PaymentNotificationTest, WhileTheProviderHoldsItsAnswerOtherPagesAreServed) {
  const int32_t ada = AddUser("ada");
  ServerConfig->PaymentValidationEndpoint = stub_->Url("hold/3");
  ServerConfig->HotspotEnabled = true;  // host 20 of the LAN is a customer
  EventLoop loop;
  std::thread loopThread([&] { loop.Run(); });
  TPortalPageQueue queue(*engine_, std::chrono::seconds(30), &loop);
  TPortalRequest notice;
  notice.ClientAddress = "198.51.100.7";
  notice.PortalUri = "/paypalipn.htm?username=ada&modnav=1&isrecharge=true";
  notice.PostBody = Body("T1");
  auto notified = std::async(std::launch::async, [&] { return queue.BuildPortalPage(notice); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stub_->Bodies().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(stub_->Bodies().size(), 1u);
  TPortalRequest login;
  login.ClientAddress = "192.168.5.20";
  login.PortalUri = "/login.htm";
  std::optional<std::string> page = queue.BuildPortalPage(login);
  const bool stillWaiting =
      notified.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  std::optional<std::string> answer = notified.get();
  loop.Stop();
  loopThread.join();
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("formAccount"), std::string::npos);
  EXPECT_TRUE(stillWaiting);
  EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(Balance(ada), Money::FromDouble(20.0));
}

QW_DATABASE_TEST_P(PaymentNotificationTest);

TEST(ShopOrders, ReservationsAgeRoundTheWeek) {
  const TDateTime sunday = EncodeDateTime({2026, 3, 15, 23, 50, 0, 0});  // a Sunday
  EXPECT_EQ(MinuteOfWeek(sunday), 10070);
  EXPECT_EQ(MinuteOfWeek(EncodeDateTime({2026, 3, 16, 0, 10, 0, 0})), 10);
  const std::string mark = std::to_string(MinuteOfWeek(sunday));
  EXPECT_TRUE(ReservationHeld(mark, sunday + 20.0 / 1440));   // Monday 00:10
  EXPECT_FALSE(ReservationHeld(mark, sunday + 70.0 / 1440));  // Monday 01:00
  EXPECT_FALSE(ReservationHeld(mark, sunday + 30.0 / 1440));
  EXPECT_FALSE(ReservationHeld("", sunday));
  EXPECT_FALSE(ReservationHeld("note", sunday));
}

TEST(ShopOrders, AmountsAreDigitsWithFewDecimals) {
  EXPECT_EQ(ParseAmount("10", 2, false), Money::FromDouble(10));
  EXPECT_EQ(ParseAmount("10.5", 2, false), Money::FromDouble(10.5));
  EXPECT_EQ(ParseAmount("0.01", 2, false), Money::FromDouble(0.01));
  EXPECT_EQ(ParseAmount("7,25", 2, true), Money::FromDouble(7.25));
  for (const char* bad : {"", "-1", "+1", "1.001", "1e3", " 1", "1.2.3", "7,25", ".", "0x10"})
    EXPECT_FALSE(ParseAmount(bad, 2, false).has_value()) << bad;
  EXPECT_EQ(AmountText(Money::FromDouble(5)), "5.00");
  EXPECT_EQ(AmountText(Money::FromDouble(1234.5)), "1234.50");
}

}  // namespace
}  // namespace qw
