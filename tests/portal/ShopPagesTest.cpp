// The shop and ticket pages over the real database and sessions: what a customer may buy,
// at the database's prices, whatever the form says; tickets kept for their buyer a while.
#include <regex>

#include "datastore/GestoreCassa.h"
#include "portal/ConnectionManagerPortal.h"
#include "portal/PortalEngineFixture.h"
#include "portal/ShopOrders.h"
#include "sessions/LoginSupport.h"

namespace qw {
namespace {

constexpr const char* kLanHost = "192.168.5.20";

class ShopPagesTest : public test::LoginTest {
 protected:
  void SetUp() override {
    test::LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pages' own texts.
    std::filesystem::copy_file(test::SourceDir() + "/data/language.txt",
                               data_.File(kLanguageFileName),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(test::SourceDir() + "/data/userlanguage.txt",
                               data_.File(kUserLanguageFileName),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
    ASSERT_TRUE(LoadUserLanguage());
    ServerConfig->UsePayPal = true;
    ServerConfig->HotspotEnabled = true;
    ServerConfig->EmailAccount = "shop@example.com";
    ServerConfig->Currency = "EUR";
    ServerConfig->PaymentPageAddress = "https://127.0.0.1:9/pay/";
    ServerConfig->MaxCardRecharge = Money::FromDouble(100);
    TWebEngineSettings settings;
    settings.Folder = test::SourceDir() + "/data/WebServer";
    engine_ = std::make_unique<TWebEngine>(settings);
    engine_->SetSessions(std::make_shared<TConnectionManagerPortal>());
    network_->lan = "192.168.5.1";
    engine_->SetNetwork(network_);
  }
  void TearDown() override {
    engine_.reset();
    test::LoginTest::TearDown();
  }
  std::string Page(const std::string& uri, const std::string& body = "",
                   const std::string& client = kLanHost) {
    TPortalRequest r;
    r.ClientAddress = client;
    r.PortalUri = ascii::LowerCase(uri);
    r.PostBody = body;
    r.Language = "en";
    r.Referer = "http://192.168.5.1/shop.htm";
    return engine_->DispatchPortalPage(r);
  }
  static bool Denied(const std::string& page) {
    return page.rfind("<html><body><center><h1>You can't access", 0) == 0;
  }
  // The amount of the payment form the page posts, or "<none>".
  static std::string FormAmount(const std::string& page) {
    std::smatch m;
    std::regex re("name=amount value='?([0-9.]+)");
    return std::regex_search(page, m, re) ? m[1].str() : std::string("<none>");
  }
  // Packages have keys from 101 on, apart from the modes' numbers.
  int32_t AddPackage(const char* table, int32_t plan, double cost, bool forSale) {
    TDbRecord p;
    p.Set(std::string(table) == "TrafficRates" ? "IDTrafficRate" : "IDTimeRate", ++packageId_);
    p.Set("IDWeeklyRatePlan", plan);
    p.Set("Description", "Package");
    p.Set(std::string(table) == "TrafficRates" ? "Mb" : "Minutes", 100);
    p.Set("Cost", cost);
    p.Set("Duration", 7);
    SetFieldBool(p, "AllowSale", forSale);
    Insert(table, p);
    return packageId_;
  }
  int32_t AddTicket(const std::string& code, double balance) {
    return AddUser(code, [&](TDbRecord& u) {
      u.Set("UserType", 1);
      u.Set("Balance", balance);
      SetFieldBool(u, "Sold", false);
    });
  }

  std::shared_ptr<test::FakeNetwork> network_ = std::make_shared<test::FakeNetwork>();
  std::unique_ptr<TWebEngine> engine_;
  int32_t packageId_ = 100;
};

TEST_P(ShopPagesTest, CardRechargesAreAboveZeroWithTwoDecimalsUpToTheCap) {
  AddUser("ada");
  const std::string shop = "/shop.htm?UserName=ada";
  std::string form = Page(shop);
  EXPECT_FALSE(Denied(form)) << form;
  EXPECT_NE(form.find("name=\"btCreditCardRecharge\""), std::string::npos);
  EXPECT_FALSE(std::regex_search(form, std::regex("%[A-Za-z_-]+%"))) << form;
  for (const char* amount : {"0", "0.00", "-5", "1.005", "100.01", "1e2", "abc", ""}) {
    EXPECT_TRUE(Denied(Page(shop, std::string("btCreditCardRecharge=1&Amount=") + amount)))
        << amount;
  }
  std::string pay = Page(shop, "btCreditCardRecharge=1&Amount=12.50");
  EXPECT_EQ(FormAmount(pay), "12.50") << pay;
  EXPECT_FALSE(std::regex_search(pay, std::regex("%[A-Za-z_-]+%"))) << pay;
  EXPECT_NE(pay.find("action=\"https://127.0.0.1:9/pay/\""), std::string::npos);
  EXPECT_NE(pay.find("isrecharge=true"), std::string::npos);
  // An account's payment names its login.
  EXPECT_NE(pay.find("name=item_name value='Credit top-up ada'"), std::string::npos) << pay;
  EXPECT_NE(pay.find("/shop.htm?PaymentComplete=true&amp;Username=ada"), std::string::npos) << pay;
  // Without the card payment, no card recharge.
  ServerConfig->UsePayPal = false;
  EXPECT_TRUE(Denied(Page(shop, "btCreditCardRecharge=1&Amount=12.50")));
  // An unknown customer has no shop.
  EXPECT_TRUE(Denied(Page("/shop.htm?UserName=nobody")));
}

TEST_P(ShopPagesTest, PackagesAreForSaleOfTheCustomersPlanAtTheirCost) {
  const int32_t otherPlan = AddPlan(0, 0, {});
  AddUser("ada", [](TDbRecord& u) { u.Set("NavigationMode", 2); });
  const int32_t mine = AddPackage("TrafficRates", plan_, 9.5, true);
  const int32_t foreign = AddPackage("TrafficRates", otherPlan, 1.0, true);
  const int32_t withdrawn = AddPackage("TrafficRates", plan_, 1.0, false);
  const std::string shop = "/shop.htm?UserName=ada";
  std::string form = Page(shop);
  EXPECT_NE(form.find("value=\"" + std::to_string(mine) + "\""), std::string::npos) << form;
  EXPECT_EQ(form.find("value=\"" + std::to_string(foreign) + "\""), std::string::npos);
  EXPECT_EQ(form.find("value=\"" + std::to_string(withdrawn) + "\""), std::string::npos);
  for (int32_t id : {foreign, withdrawn, 999999})
    EXPECT_TRUE(
        Denied(Page(shop, "btBuySubscription=1&Amount=0.01&Subscription=" + std::to_string(id))))
        << id;
  std::string pay =
      Page(shop, "btBuySubscription=1&Amount=0.01&Subscription=" + std::to_string(mine));
  EXPECT_EQ(FormAmount(pay), "9.50") << pay;
  EXPECT_NE(pay.find("issubscription=true&amp;IDSubscription=" + std::to_string(mine)),
            std::string::npos)
      << pay;
  // A mode the shop does not offer is not taken from the form: free browsing, or a mode
  // switched off.
  std::string free = Page(shop + "&NavigationMode=5");
  EXPECT_NE(free.find("<option selected value=\"2\">"), std::string::npos) << free;
  ServerConfig->CaptivePortal.PermittedNavigationMode[0] = false;
  EXPECT_TRUE(Denied(Page(shop + "&NavigationMode=1", "btCreditCardRecharge=1&Amount=5")));
  EXPECT_EQ(Page(shop).find("<option value=\"1\">"), std::string::npos);
}

TEST_P(ShopPagesTest, ARechargeCodeIsConsumedWithItsCreditOnce) {
  const int32_t ada = AddUser("ada");
  TDbRecord code;
  code.Set("Code", "AB12CD34");
  code.Set("Amount", 6.0);
  SetFieldBool(code, "Sold", true);
  Insert("PrepaidRecharges", code);
  const std::string shop = "/shop.htm?UserName=ada";
  // Codes of another length are refused before anything is looked up.
  for (const char* bad : {"AB12CD3", "AB12CD345"}) {
    std::string page = Page(shop, std::string("btPrepaidRecharge=1&RechargeCode=") + bad);
    EXPECT_NE(page.find("Invalid recharge code"), std::string::npos) << bad;
  }
  // A mode the shop does not have is not taken from the form: the credit stays prepaid.
  std::string ok = Page(shop + "&NavigationMode=5", "btPrepaidRecharge=1&RechargeCode=AB12CD34");
  EXPECT_NE(ok.find("EUR 6.00"), std::string::npos) << ok;
  EXPECT_EQ(Balance(ada), Money::FromDouble(16.0));
  EXPECT_EQ(
      Scalar("Select NavigationMode From Users Where IDUser=" + std::to_string(ada)).AsInteger(),
      1);
  EXPECT_FALSE(Scalar("Select UseDate From PrepaidRecharges Where Code='AB12CD34'").IsNull());
  std::string again = Page(shop, "btPrepaidRecharge=1&RechargeCode=AB12CD34");
  EXPECT_EQ(again.find("EUR 6.00"), std::string::npos) << again;
  EXPECT_EQ(Balance(ada), Money::FromDouble(16.0));
  // Customers of another mode have no code recharge.
  Db().ExecSQL("Update Users Set NavigationMode=2 Where IDUser=?", {ada});
  EXPECT_TRUE(
      Denied(Page(shop + "&NavigationMode=5", "btPrepaidRecharge=1&RechargeCode=AB12CD34")));
}

TEST_P(ShopPagesTest, AnOpenSessionKeepsItsPendingPayment) {
  AddUser("ada");
  TPortalLoginRequest login;
  login.Login = "ADA";
  login.Password = ascii::UpperCase(ComputePasswordMD5("secret"));
  login.ClientAddress = kLanHost;
  login.MacAddress = "00-11-22-33-44-20";
  int index = -1;
  {
    ServerLockGuard lock(ServerLock());
    index = TConnectionManagerPortal().Login(login).SessionIndex;
  }
  ASSERT_GE(index, 0) << Log();
  std::string pay = Page("/shop.htm", "btCreditCardRecharge=1&Amount=7.25");
  EXPECT_EQ(FormAmount(pay), "7.25") << pay;
  // A session's payment names its customer.
  EXPECT_NE(pay.find("name=item_name value='Credit top-up Ada Lovelace'"), std::string::npos)
      << pay;
  ServerLockGuard lock(ServerLock());
  const TConnectedUser& s = ConnectionManager->Session(index);
  EXPECT_TRUE(s.PaymentPending);
  EXPECT_EQ(s.PendingPayment, Money::FromDouble(7.25));
  EXPECT_EQ(s.PaymentKey.size(), 23u);
}

TEST_P(ShopPagesTest, TicketsSellAtTheirOwnPriceAndAreKeptForHalfAnHour) {
  AddTicket("TK000001", 5.0);
  AddTicket("TK000002", 5.0);
  const int32_t dear = AddTicket("TK000003", 8.0);
  std::string form = Page("/buyticket.htm");
  // One offer per price, the highest code of each.
  EXPECT_NE(form.find("value=\"TK000002#5.00\""), std::string::npos) << form;
  EXPECT_EQ(form.find("TK000001#"), std::string::npos);
  EXPECT_NE(form.find("value=\"TK000003#8.00\""), std::string::npos);
  EXPECT_FALSE(std::regex_search(form, std::regex("%[A-Za-z_-]+%"))) << form;
  // The price in the form is not the shop's.
  const std::string buy = "btBuy=1&NavigationMode=1&EMail=buyer%40example.com&SelectedTicket=";
  clock_.Set(EncodeDateTime({2026, 3, 15, 23, 50, 0, 0}));  // Sunday
  std::string pay = Page("/buyticket.htm", buy + "TK000003%230.01");
  EXPECT_EQ(FormAmount(pay), "8.00") << pay;
  EXPECT_EQ(Scalar("Select Note From Users Where IDUser=" + std::to_string(dear)).AsString(),
            "10070");
  // Kept past the week's end for its buyer, free again after half an hour.
  clock_.Set(EncodeDateTime({2026, 3, 16, 0, 10, 0, 0}));
  std::string held = Page("/buyticket.htm", buy + "TK000003%238.00");
  EXPECT_EQ(FormAmount(held), "<none>") << held;
  EXPECT_NE(held.find("Another customer is buying this ticket"), std::string::npos) << held;
  EXPECT_EQ(Page("/buyticket.htm").find("TK000003#"), std::string::npos);
  clock_.Set(EncodeDateTime({2026, 3, 16, 1, 0, 0, 0}));
  EXPECT_EQ(FormAmount(Page("/buyticket.htm", buy + "TK000003%238.00")), "8.00");
  // A bad e-mail address, an unknown or sold ticket.
  EXPECT_EQ(FormAmount(Page("/buyticket.htm", "btBuy=1&EMail=nobody&SelectedTicket=TK000002")),
            "<none>");
  EXPECT_EQ(FormAmount(Page("/buyticket.htm", buy + "NOPE")), "<none>");
  Db().ExecSQL("Update Users Set Sold=1 Where Login=?", {"TK000002"});
  EXPECT_EQ(FormAmount(Page("/buyticket.htm", buy + "TK000002")), "<none>");
  // The message after the payment shows the code as text.
  std::string done = Page("/buyticket.htm?PaymentComplete=true&Ticket=%3Cb%3Ex");
  EXPECT_NE(done.find("<b>&lt;b&gt;x</b>"), std::string::npos) << done;
}

// Without a session anyone may name any account: a code adds to its balance, and the
// account becomes prepaid only when its own allowance no longer runs.
TEST_P(ShopPagesTest, ACodeForSomeoneElsesAccountLeavesARunningAllowance) {
  const TDateTime today = std::floor(Now());
  struct Case {
    const char* login;
    TDateTime end;
    int32_t modeAfter;
  } cases[] = {{"flatrunning", today + 20, 3}, {"flatover01", today - 1, 1}};
  int n = 0;
  for (const Case& c : cases) {
    const int32_t id = AddUser(c.login, [&](TDbRecord& u) {
      u.Set("NavigationMode", 3);
      u.Set("FlatStartingDate", TDbValue::FromDateTime(today - 10));
      u.Set("FlatEndDate", TDbValue::FromDateTime(c.end));
    });
    TDbRecord code;
    const std::string text = "AB12CD0" + std::to_string(++n);
    code.Set("Code", text);
    code.Set("Amount", 1.0);
    SetFieldBool(code, "Sold", true);
    Insert("PrepaidRecharges", code);
    const std::string page =
        Page(std::string("/shop.htm?UserName=") + c.login + "&NavigationMode=1",
             "btPrepaidRecharge=1&RechargeCode=" + text, "192.168.5.66");
    EXPECT_NE(page.find("EUR 1.00"), std::string::npos) << c.login << page;
    EXPECT_EQ(Balance(id), Money::FromDouble(11.0)) << c.login;
    EXPECT_EQ(
        Scalar("Select NavigationMode From Users Where IDUser=" + std::to_string(id)).AsInteger(),
        c.modeAfter)
        << c.login;
    EXPECT_NEAR(
        Scalar("Select FlatEndDate From Users Where IDUser=" + std::to_string(id)).AsDateTime(),
        c.end, 1e-6);
  }
}

// One client holds a few tickets reserved at once, so that the others can still buy; a
// reservation paid for or lapsed frees its place.
TEST_P(ShopPagesTest, OneClientHoldsAFewTicketsReservedAtOnce) {
  ServerConfig->TicketReservationsPerAddress = 2;
  std::vector<std::string> codes;
  for (int i = 1; i <= 6; ++i) {
    codes.push_back("TK00000" + std::to_string(i));
    AddTicket(codes.back(), 5.0 + i);
  }
  auto reserved = [&] {
    return Scalar("Select Count(*) From Users Where UserType=1 And Note Is Not Null").AsInteger();
  };
  const std::string buy = "btBuy=1&NavigationMode=1&EMail=buyer%40example.com&SelectedTicket=";
  auto reserve = [&](const std::string& code, const std::string& client) {
    return FormAmount(Page("/buyticket.htm", buy + code, client)) != "<none>";
  };
  std::vector<std::string> mine;
  std::string refusal;
  for (const std::string& code : codes) {
    if (reserve(code, kLanHost))
      mine.push_back(code);
    else
      refusal = Page("/buyticket.htm", buy + code);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(reserved(), 2);
  EXPECT_NE(refusal.find("You have reserved tickets already"), std::string::npos) << refusal;
  // Another customer still sees tickets and reserves one.
  const std::string other = "192.168.5.21";
  EXPECT_NE(Page("/buyticket.htm", "", other).find("TK000006#"), std::string::npos);
  EXPECT_TRUE(reserve("TK000006", other));
  EXPECT_EQ(reserved(), 3);
  // One of the first client's is paid: he may reserve another.
  Db().ExecSQL("Update Users Set Sold=1, Note=Null Where Login=?", {mine[0]});
  EXPECT_TRUE(reserve("TK000005", kLanHost));
  EXPECT_FALSE(reserve("TK000004", kLanHost));
  // Half an hour later his reservations have lapsed.
  clock_.AddSeconds(31 * 60);
  EXPECT_TRUE(reserve("TK000004", kLanHost));
  EXPECT_TRUE(reserve("TK000003", kLanHost));
  EXPECT_FALSE(reserve(mine[1], kLanHost));
}

QW_DATABASE_TEST_P(ShopPagesTest);

}  // namespace
}  // namespace qw
