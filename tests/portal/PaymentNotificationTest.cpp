// Payment notifications over the real database, sessions and an https stub of the payment
// provider: only a confirmed, complete payment to this shop at the order's price changes
// anything, and each transaction applies once, across restarts, resends and failures.
#include "portal/PaymentNotification.h"

#include <filesystem>
#include <future>
#include <regex>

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
    ServerConfig->UsePayPal = true;
    ServerConfig->HotspotEnabled = true;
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
  bool Notify(const std::string& query, const std::string& body,
              const std::string& sender = "198.51.100.7") {
    TPortalRequest r;
    r.ClientAddress = sender;
    r.PortalUri = "/paypalipn.htm?" + ascii::LowerCase(query);
    r.PostBody = body;
    if (!validator_.Validate(r)) return false;
    std::string page = engine_->DispatchPortalPage(r);
    EXPECT_NE(page.find("OK"), std::string::npos) << page;
    return true;
  }
  int64_t Applied() { return Scalar("Select Count(*) From PaymentNotifications").AsInteger(); }
  // A hotspot session of the customer, as LAN host `host`.
  int LogIn(const std::string& login, int host) {
    TPortalLoginRequest r;
    r.Login = ascii::UpperCase(login);
    r.Password = ascii::UpperCase(ComputePasswordMD5("secret"));
    r.ClientAddress = "192.168.5." + std::to_string(host);
    r.MacAddress = "00-11-22-33-44-" + std::to_string(host);
    ServerLockGuard lock(ServerLock());
    return TConnectionManagerPortal().Login(r).SessionIndex;
  }
  template <class F>
  auto InSession(int index, F read) {
    ServerLockGuard lock(ServerLock());
    return read(ConnectionManager->Session(index));
  }
  // The shop page as LAN host 20 posts it; the notification address of the payment form it
  // leads to ("<none>" without one), as the provider calls it back.
  std::string ShopForm(const std::string& body) {
    TPortalRequest r;
    r.ClientAddress = "192.168.5.20";
    r.PortalUri = "/shop.htm";
    r.PostBody = body;
    r.Language = "en";
    r.Referer = "http://192.168.5.1/shop.htm";
    const std::string page = engine_->DispatchPortalPage(r);
    std::smatch m;
    if (!std::regex_search(page, m,
                           std::regex("name=notify_url value='[^']*/paypalipn\\.htm\\?([^']*)'")))
      return "<none>";
    return ReplaceAllStr("&amp;", "&", m[1].str());
  }
  int32_t AddPackage(const char* table, int32_t allowance, double cost) {
    const bool time = std::string(table) == "TimeRates";
    TDbRecord p;
    p.Set("IDWeeklyRatePlan", plan_);
    p.Set("Description", "Package");
    p.Set(time ? "Minutes" : "Mb", allowance);
    p.Set("Cost", cost);
    p.Set("Duration", 30);
    SetFieldBool(p, "AllowSale", true);
    return Insert(table, p);
  }
  TDbValue Column(int32_t idUser, const std::string& column) {
    return Scalar("Select " + column + " From Users Where IDUser=" + std::to_string(idUser));
  }
  // A real failure of the database: every change of a Users row is refused.
  void FailUsersUpdates(bool fail) {
    TDbConnection& c = Db().Connection();
    if (!fail) {
      c.Execute("DROP TRIGGER qw_injected_failure");
    } else if (Kind() == kDbMySql) {
      c.Execute(
          "CREATE TRIGGER qw_injected_failure BEFORE UPDATE ON Users FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'");
    } else {
      c.Execute(
          "CREATE TRIGGER qw_injected_failure BEFORE UPDATE ON Users BEGIN "
          "SELECT RAISE(ABORT, 'injected failure'); END");
    }
  }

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

// A customer with two forms waiting pays both: each payment credits what it paid, never
// more than its form asked, once.
TEST_P(PaymentNotificationTest, EachPaymentCreditsWhatItPaidWhateverFormsWereBuilt) {
  const int32_t ada = AddUser("ada");
  const int index = LogIn("ada", 20);
  ASSERT_GE(index, 0) << Log();
  const std::string fifty = ShopForm("btCreditCardRecharge=1&Amount=50.00");
  const std::string five = ShopForm("btCreditCardRecharge=1&Amount=5.00");
  ASSERT_NE(fifty, "<none>");
  ASSERT_NE(five, "<none>");
  auto credit = [&] { return InSession(index, [](TConnectedUser& s) { return s.Balance; }); };
  struct Step {
    const char* what;
    const std::string& query;
    std::string body;
    double balance;
  } steps[] = {
      {"the first form paid", fifty, Body("T1", "50.00"), 60},
      {"the second form paid", five, Body("T2", "5.00"), 65},
      {"the first again", fifty, Body("T1", "50.00"), 65},
      {"more than its form", five, Body("T3", "8.00"), 70},
      {"less than its form", fifty, Body("T4", "1.00"), 71},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(Notify(step.query, step.body)) << step.what;
    EXPECT_EQ(Balance(ada), Money::FromDouble(step.balance)) << step.what << Log();
    EXPECT_EQ(credit(), Money::FromDouble(step.balance)) << step.what;
  }
  EXPECT_EQ(Scalar("Select Amount From PaymentNotifications Where TxnId='T1'").AsMoney(),
            Money::FromDouble(50));
  EXPECT_EQ(Scalar("Select Amount From PaymentNotifications Where TxnId='T2'").AsMoney(),
            Money::FromDouble(5));
  EXPECT_EQ(Applied(), 4);
  EXPECT_FALSE(InSession(index, [](TConnectedUser& s) { return s.PaymentPending; }));
  EXPECT_NE(Log().find("paid more than the order's 5.00"), std::string::npos) << Log();
}

// A package changes the account; an open session gets it only in its own unit, in its
// own mode.
TEST_P(PaymentNotificationTest, APackageReachesOnlyASessionOfItsOwnMode) {
  const int32_t traffic = AddPackage("TrafficRates", 100, 5.0);  // 102400 KB
  const int32_t time = AddPackage("TimeRates", 120, 5.0);
  constexpr double kHour = 1.0 / 24;
  struct Case {
    const char* what;
    int32_t sessionMode;
    int32_t packageMode;
    int32_t package;
    // What the open session holds afterwards.
    double balance;
    int64_t kilobytes;
    double days;
  } cases[] = {
      {"prepaid session, traffic package", 1, 2, traffic, 10, 0, 0},
      {"prepaid session, time package", 1, 4, time, 10, 0, 0},
      {"traffic session, traffic package", 2, 2, traffic, 10, 102400, 0},
      {"time session, traffic package", 4, 2, traffic, 10, 0, kHour},
      {"time session, time package", 4, 4, time, 10, 0, 120.0 / 1440},
  };
  int host = 30;
  for (const Case& c : cases) {
    const std::string login = "cust" + std::to_string(host);
    const int32_t id = AddUser(login, [&](TDbRecord& u) {
      u.Set("NavigationMode", c.sessionMode);
      u.Set("AvailableKB", c.sessionMode == 2 ? 1000 : 0);
      u.Set("AvailableTime", TDbValue::FromDateTime(c.sessionMode == 4 ? kHour : 0.0));
    });
    const int index = LogIn(login, host);
    ASSERT_GE(index, 0) << c.what << Log();
    const std::string query = "Username=" + login + "&ModNav=" + std::to_string(c.packageMode) +
                              "&issubscription=true&IDSubscription=" + std::to_string(c.package);
    ASSERT_TRUE(Notify(query, Body("P" + std::to_string(host), "5.00"))) << c.what;
    EXPECT_EQ(Column(id, "NavigationMode").AsInteger(), c.packageMode) << c.what << Log();
    EXPECT_EQ(Balance(id), Money::FromDouble(10)) << c.what;
    InSession(index, [&](TConnectedUser& s) {
      EXPECT_EQ(s.NavigationMode, c.sessionMode) << c.what;
      EXPECT_EQ(s.Balance, Money::FromDouble(c.balance)) << c.what;
      EXPECT_EQ(s.AvailableKB, c.kilobytes) << c.what;
      EXPECT_NEAR(s.AvailableTime, c.days, 1e-6) << c.what;
      return 0;
    });
    ++host;
  }
}

// Anyone may pay for any login: without a session of its own an account is credited, and
// becomes prepaid only when its own allowance no longer runs.
TEST_P(PaymentNotificationTest, APaymentForSomeoneElsesAccountLeavesARunningAllowance) {
  const TDateTime today = std::floor(Now());
  struct Case {
    const char* what;
    int32_t mode;
    int64_t kilobytes;
    double days;
    TDateTime end;
    bool expires;
    int32_t modeAfter;
  } cases[] = {
      {"flat period with 20 days left", 3, 0, 0, today + 20, false, 3},
      {"flat period over", 3, 0, 0, today - 1, false, 1},
      {"traffic left", 2, 5000, 0, 0, false, 2},
      {"traffic used up", 2, 0, 0, 0, false, 1},
      {"traffic left, subscription over", 2, 5000, 0, today - 1, true, 1},
      {"time left", 4, 0, 1.0 / 24, today + 3, true, 4},
      {"time used up", 4, 0, 0, 0, false, 1},
      {"post-paid", 0, 0, 0, 0, false, 0},
      {"free", 5, 0, 0, 0, false, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string login = "acct" + std::to_string(++n);
    const int32_t id = AddUser(login, [&](TDbRecord& u) {
      u.Set("NavigationMode", c.mode);
      u.Set("AvailableKB", c.kilobytes);
      u.Set("AvailableTime", TDbValue::FromDateTime(c.days));
      u.Set("FlatStartingDate", TDbValue::FromDateTime(today - 10));
      u.Set("FlatEndDate", TDbValue::FromDateTime(c.end));
      u.Set("IDCurrentSubscription", c.expires ? 1 : 0);
      SetFieldBool(u, "SubscriptionWithExpiration", c.expires);
    });
    ASSERT_TRUE(Notify("Username=" + login + "&ModNav=1&isrecharge=true",
                       Body("R" + std::to_string(n), "0.01")))
        << c.what;
    EXPECT_EQ(Column(id, "NavigationMode").AsInteger(), c.modeAfter) << c.what;
    EXPECT_EQ(Balance(id), Money::FromDouble(10.01)) << c.what;
    EXPECT_NEAR(Column(id, "FlatEndDate").AsDateTime(), c.end, 1e-6) << c.what;
  }
}

// A confirmed payment that the database cannot take is answered busy, names itself in the
// log and leaves nothing behind; the provider's resend applies it once.
TEST_P(PaymentNotificationTest, AConfirmedPaymentThatCannotBeAppliedComesAgainAndAppliesOnce) {
  const int32_t ada = AddUser("ada");
  const int32_t package = AddPackage("TimeRates", 120, 5.0);
  const int32_t ticket = AddUser("TK000001", [](TDbRecord& u) {
    u.Set("UserType", 1);
    u.Set("Balance", 5.0);
    SetFieldBool(u, "Sold", false);
  });
  struct Order {
    const char* what;
    std::string query;
    std::string txn;
  } orders[] = {
      {"recharge", "Username=ada&ModNav=1&isrecharge=true", "F1"},
      {"package",
       "Username=ada&ModNav=4&issubscription=true&IDSubscription=" + std::to_string(package), "F2"},
      {"ticket",
       "Username=TK000001&ModNav=1&isticket=true&ticket=TK000001&amount=5.00&EMail=b%40example.com",
       "F3"},
  };
  const int64_t tills = Scalar("Select Count(*) From CheckoutOperations").AsInteger();
  FailUsersUpdates(true);
  for (const Order& o : orders) {
    EXPECT_FALSE(Notify(o.query, Body(o.txn))) << o.what;
    const std::string log = Log();
    EXPECT_NE(log.find("transaction " + o.txn), std::string::npos) << o.what << log;
    EXPECT_NE(log.find("amount 10.00"), std::string::npos) << o.what << log;
  }
  EXPECT_NE(Log().find("login ada"), std::string::npos);
  EXPECT_NE(Log().find("login tk000001"), std::string::npos);
  EXPECT_EQ(Applied(), 0);
  EXPECT_EQ(Scalar("Select Count(*) From CheckoutOperations").AsInteger(), tills);
  EXPECT_EQ(Balance(ada), Money::FromDouble(10));
  EXPECT_EQ(Column(ada, "NavigationMode").AsInteger(), 1);
  EXPECT_EQ(Column(ticket, "Sold").AsInteger(), 0);
  FailUsersUpdates(false);
  // The resends, twice each.
  for (int round = 0; round < 2; ++round)
    for (const Order& o : orders) EXPECT_TRUE(Notify(o.query, Body(o.txn))) << o.what;
  EXPECT_EQ(Applied(), 3);
  EXPECT_EQ(Balance(ada), Money::FromDouble(20));
  EXPECT_EQ(Column(ada, "NavigationMode").AsInteger(), 4);
  EXPECT_EQ(Column(ticket, "Sold").AsInteger(), 1);
  EXPECT_EQ(Scalar("Select Count(*) From CheckoutOperations").AsInteger(), tills + 1);
  if (Kind() != kDbEmbedded) return;
  // Another program holds the embedded database: the notification waits for it a while,
  // then is answered busy; it applies once the database is free.
  auto other = OtherConnection();
  other->Execute("BEGIN EXCLUSIVE");
  EXPECT_FALSE(Notify("Username=ada&ModNav=1&isrecharge=true", Body("F4")));
  other->Execute("COMMIT");
  EXPECT_TRUE(Notify("Username=ada&ModNav=1&isrecharge=true", Body("F4")));
  EXPECT_EQ(Balance(ada), Money::FromDouble(30));
}

// Forged notifications are told apart without the provider where they can be, and one
// sender has the provider asked a bounded number of times a minute.
TEST_P(PaymentNotificationTest, WhatCanBeCheckedIsCheckedBeforeTheProviderIsAsked) {
  const int32_t ada = AddUser("ada");
  ServerConfig->PaymentValidationsPerAddressPerMinute = 5;
  const std::string recharge = "Username=ada&ModNav=1&isrecharge=true";
  ASSERT_TRUE(Notify(recharge, Body("T1")));
  ASSERT_EQ(stub_->Bodies().size(), 1u);
  struct Case {
    const char* what;
    std::string query;
    std::string body;
  } forged[] = {
      {"another receiver", recharge, ReplaceAllStr("shop%40", "thief%40", Body("T2"))},
      {"another currency", recharge, ReplaceAllStr("EUR", "USD", Body("T3"))},
      {"an applied transaction", recharge, Body("T1")},
      {"not completed", recharge, ReplaceAllStr("Completed", "Pending", Body("T4"))},
      {"no amount", recharge, Body("T5", "")},
      {"no transaction", recharge, Body("")},
      {"no login", "ModNav=1&isrecharge=true", Body("T6")},
      {"no order", "Username=ada", Body("T7")},
  };
  for (const Case& c : forged) EXPECT_TRUE(Notify(c.query, c.body)) << c.what;
  EXPECT_EQ(stub_->Bodies().size(), 1u);
  EXPECT_EQ(Balance(ada), Money::FromDouble(20));
  // Plausible ones that the provider does not confirm: five a minute from one sender.
  ServerConfig->PaymentValidationEndpoint = stub_->Url("invalid");
  int answered = 0;
  for (int i = 0; i < 12; ++i)
    answered += Notify(recharge, Body("X" + std::to_string(i)), "203.0.113.9") ? 1 : 0;
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(stub_->Bodies().size(), 6u);
  // Another sender is asked; the first again a minute later.
  EXPECT_TRUE(Notify(recharge, Body("Y1"), "203.0.113.10"));
  EXPECT_FALSE(Notify(recharge, Body("Y2"), "203.0.113.9"));
  clock_.AddSeconds(61);
  EXPECT_TRUE(Notify(recharge, Body("Y3"), "203.0.113.9"));
  EXPECT_EQ(stub_->Bodies().size(), 8u);
  EXPECT_EQ(Balance(ada), Money::FromDouble(20));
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
