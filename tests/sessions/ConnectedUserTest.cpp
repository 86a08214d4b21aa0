// The session record: what credit, time and traffic are left, the RADIUS limits, the
// gateway objects it owns, the Disconnect-Request, the summary and the payment form.
#include "sessions/ConnectedUser.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "sessions/RadiusDisconnectSender.h"
#include "support/DataFolder.h"
#include "support/ShippedTexts.h"
#include "support/TempDir.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

const TDateTime kStart = EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0);

using test::M;

TDateTime Minutes(double m) {
  return m / 1440.0;
}

// Gateway objects of a test: fixed band limits, a log text, and a count of the living.
class FakeTraffic : public TSessionTraffic {
 public:
  FakeTraffic(TBandLimit up, TBandLimit down, int* alive) : up_(up), down_(down), alive_(alive) {
    ++*alive_;
  }
  ~FakeTraffic() override { --*alive_; }
  void LoadFirewall(const TDbQuery&, TDbQuery&, bool, int32_t) override {}
  void LoadBandSettings(const TDbQuery&) override {}
  std::string DumpLogText() override { return "log"; }
  void LogRouterUrl(const std::string&, bool) override {}
  TBandLimit UploadLimit() const override { return up_; }
  TBandLimit DownloadLimit() const override { return down_; }

 private:
  TBandLimit up_, down_;
  int* alive_;
};

// Makes FakeTraffic with the limits the test holds at the time.
class FakeTrafficMaker : public TSessionTrafficMaker {
 public:
  using TBandLimit = TSessionTraffic::TBandLimit;
  FakeTrafficMaker(const TBandLimit& up, const TBandLimit& down, int* alive)
      : up_(up), down_(down), alive_(alive) {}
  std::unique_ptr<TSessionTraffic> MakeSessionTraffic() override {
    return std::make_unique<FakeTraffic>(up_, down_, alive_);
  }

 private:
  const TBandLimit& up_;
  const TBandLimit& down_;
  int* alive_;
};

// A Disconnect-Request sender that hands each request to a function of the test.
class FunctionDisconnect : public TRadiusDisconnectSender {
 public:
  explicit FunctionDisconnect(std::function<bool(const TDisconnectRequest&)> send)
      : send_(std::move(send)) {}
  bool SendDisconnect(const TDisconnectRequest& request) override { return send_(request); }

 private:
  std::function<bool(const TDisconnectRequest&)> send_;
};

class ConnectedUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadShippedTexts(data_, kLanguageEnglish));
    ServerConfig.Set(std::make_unique<TServerConfig>());
    TFormatSettings fs;
    fs.CurrencyString = "EUR";
    SetFormatSettings(fs);
  }
  void TearDown() override {
    SessionTrafficMaker.Clear();
    RadiusDisconnectSender.Clear();
    ResetPublicAddressForTests();
    SetFormatSettings(TFormatSettings());
    ServerConfig.Reset();
  }
  std::string Log() const { return test::ReadFile(data_.File(kErrorLogName)); }

  // A session that began at kStart, now minutesIn minutes old.
  std::unique_ptr<TConnectedUser> Session(double minutesIn = 0) {
    clock_.Set(kStart + Minutes(minutesIn));
    auto s = std::make_unique<TConnectedUser>();
    s->SessionStart = kStart;
    s->LastCharge = kStart;
    return s;
  }

  test::ScopedDataFolder data_;
  test::VirtualClock clock_{kStart};
};

TEST_F(ConnectedUserTest, ConstructionDefaults) {
  clock_.Set(kStart + 0.25);
  TConnectedUser s;
  EXPECT_EQ(s.LastSeen, kStart + 0.25);
  EXPECT_EQ(s.Balance, Money());
  EXPECT_EQ(s.IDUser, 0);
  EXPECT_TRUE(s.Login.empty());
  EXPECT_FALSE(s.VoIP.TelefonataInCorso);
  EXPECT_EQ(s.Traffic(), nullptr);  // no gateway registered
}

TEST_F(ConnectedUserTest, ResidualCreditTimeAndTraffic) {
  auto s = Session(30);
  s->Balance = M(10.00);
  s->Cost = M(2.35);
  EXPECT_EQ(s->GetResidualCredit(), M(7.65));
  s->AvailableTime = Minutes(45);
  EXPECT_NEAR(s->GetResidualTime(), Minutes(15), 1e-9);

  struct Case {
    int64_t bytes, kb;
  } cases[] = {{0, 0},
               {511, 0},
               {512, 0},  // a half rounds to the even neighbour
               {513, 1},
               {1535, 1},
               {1536, 2},
               {2560, 2},
               {3584, 4},
               {1024, 1},
               {int64_t{5} << 40, int64_t{5} << 30}};
  for (const Case& c : cases) {
    s->TrafficoGeneratoByte = c.bytes;
    EXPECT_EQ(s->GetTrafficKB(), c.kb) << c.bytes;
  }
  s->TrafficoGeneratoByte = 1536;
  s->AvailableKB = 100;
  EXPECT_EQ(s->GetResidualKB(), 98);

  s->SIPRegistrationExpiration = kStart + Minutes(30);
  EXPECT_TRUE(s->IsSIPRegistered());
  clock_.Set(kStart + Minutes(31));
  EXPECT_FALSE(s->IsSIPRegistered());
}

TEST_F(ConnectedUserTest, CreditTime) {
  std::vector<TTariffaStep> steps = {{0, 30, M(1.00)}, {30, 60, M(0.80)}, {60, 120, M(1.50)}};
  std::vector<TTariffaStep> daySteps = {{0, 1440, M(10.00)}, {1440, 2880, M(10.00)}};
  struct Case {
    const char* what;
    double hourly;
    std::vector<TTariffaStep> steps;
    int band;
    double balance, cost;
    bool residual;
    double minutesIn;
    TDateTime expected;
  } cases[] = {
      {"free: whatever the credit", 0, {}, 0, 50.00, 0, false, 10, kFreeCreditTime},
      {"free with a debt", 0, {}, 0, -5.00, 0, false, 10, kFreeCreditTime},
      {"hourly, the balance", 2.00, {}, 0, 1.00, 0.50, false, 10, Minutes(30)},
      {"hourly, the residual credit", 2.00, {}, 0, 1.00, 0.50, true, 10, Minutes(15)},
      // The rest of the first step, then the second paid in full.
      {"steps, runs out in the second", 2.00, steps, 0, 0.80, 0, false, 10, Minutes(20 + 30)},
      // 20 + 30 + 60 minutes, then 2.70 at 2.00 an hour.
      {"steps, outlasts them", 2.00, steps, 0, 5.00, 0, false, 10, Minutes(110 + 81)},
      {"steps from the second band", 2.00, steps, 1, 0.50, 0, false, 40, Minutes(20 + 60)},
      {"steps, free beyond them", 0, steps, 2, 1.00, 0, false, 70, kFreeCreditTime},
      {"steps of a whole day", 1.00, daySteps, 0, 10.00, 0, false, 60, Minutes(1380 + 1440)},
      // A band index past the steps: the hourly price.
      {"band past the steps", 2.00, steps, 5, 1.00, 0, false, 10, Minutes(30)},
  };
  for (const Case& c : cases) {
    auto s = Session(c.minutesIn);
    s->Rate.IDRate = 4;
    s->Rate.HourlyCost = M(c.hourly);
    s->Rate.Steps = c.steps;
    s->Rate.TypeBySteps = !c.steps.empty();
    s->BandIndex = c.band;
    s->Balance = M(c.balance);
    s->Cost = M(c.cost);
    EXPECT_NEAR(s->GetCreditTime(c.residual), c.expected, 1e-9) << c.what;
  }
}

TEST_F(ConnectedUserTest, RadiusLimits) {
  ServerConfig->DisconnectMinutes = 7;
  int alive = 0;
  using Limit = TSessionTraffic::TBandLimit;
  Limit up{true, 600}, down{true, 600000};
  SessionTrafficMaker.Set(std::make_shared<FakeTrafficMaker>(up, down, &alive));
  struct Case {
    const char* what;
    int mode;
    double balance, hourly;
    TDateTime availableTime;
    int64_t availableKB;
    int64_t timeout, traffic;
  } cases[] = {
      {"flat", 3, 10.00, 2.00, 1.0, 5000, 0, 0},
      {"prepaid: what the balance buys", 1, 1.00, 2.00, 0, 0, 1800, 0},
      {"prepaid in debt: no time, not a huge one", 1, -1.00, 2.00, 0, 0, 0, 0},
      {"prepaid at a free rate", 1, 0, 0, 0, 0, 86340, 0},
      {"time", 4, 0, 0, Minutes(90), 0, 5400, 0},
      {"time overrun", 4, 0, 0, Minutes(-3), 0, 0, 0},
      {"traffic", 2, 0, 0, 0, 1000, 0, 1024000},
      {"traffic beyond 32 bits", 2, 0, 0, 0, int64_t{1} << 40, 0, 4294967295LL},
      {"traffic overrun", 2, 0, 0, 0, -20, 0, 0},
      {"post-paid", 0, 5.00, 2.00, 1.0, 1000, 0, 0},
      {"free", 5, 5.00, 2.00, 1.0, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    auto s = Session(10);
    s->NavigationMode = static_cast<uint8_t>(c.mode);
    s->Balance = M(c.balance);
    s->Rate.HourlyCost = M(c.hourly);
    s->AvailableTime = c.availableTime;
    s->AvailableKB = c.availableKB;
    TRadiusLimits l = s->GetRadiusLimits();
    EXPECT_EQ(l.SessionTimeout, c.timeout) << c.what;
    EXPECT_EQ(l.TrafficLimit, c.traffic) << c.what;
    EXPECT_EQ(l.IdleTimeout, 420) << c.what;
    EXPECT_EQ(l.UploadBitsPerSecond, 600 * 8192) << c.what;
    EXPECT_EQ(l.DownloadBitsPerSecond, 4294967295LL) << c.what;  // 600000 KB/s is capped
  }
  EXPECT_EQ(alive, 0);  // each session's objects went with it

  up = {false, 600};  // a band that is not limited sends no rate
  down = {true, -5};
  auto s = Session();
  EXPECT_EQ(alive, 1);
  TRadiusLimits l = s->GetRadiusLimits();
  EXPECT_EQ(l.UploadBitsPerSecond, 0);
  EXPECT_EQ(l.DownloadBitsPerSecond, 0);
  ASSERT_NE(s->Traffic(), nullptr);
  EXPECT_EQ(s->Traffic()->DumpLogText(), "log");

  SessionTrafficMaker.Clear();
  auto bare = Session();
  EXPECT_EQ(bare->Traffic(), nullptr);
  EXPECT_EQ(bare->GetRadiusLimits().UploadBitsPerSecond, 0);
}

TEST_F(ConnectedUserTest, DisconnectRequest) {
  auto s = Session();
  s->Login = "A1B2C3D4";
  s->UserType = 1;
  s->NASIdentifier = "shop-2";
  s->IP = "10.0.7.9";

  s->SendRADIUSDisconnectMessage();  // nothing registered yet
  EXPECT_FALSE(s->DisconnectSent);
  EXPECT_NE(Log().find("not available yet"), std::string::npos) << Log();

  std::vector<TDisconnectRequest> sent;
  bool locationKnown = false;
  RadiusDisconnectSender.Set(std::make_shared<FunctionDisconnect>([&](const TDisconnectRequest& r) {
    sent.push_back(r);
    return locationKnown;
  }));
  s->SendRADIUSDisconnectMessage();  // an unknown location: nothing goes out
  EXPECT_FALSE(s->DisconnectSent);
  locationKnown = true;
  s->SendRADIUSDisconnectMessage();
  EXPECT_TRUE(s->DisconnectSent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].UserName, "PREPAIDTICKETA1B2C3D4");
  EXPECT_EQ(sent[1].NASIdentifier, "shop-2");
  EXPECT_EQ(sent[1].IP, "10.0.7.9");

  auto account = Session();
  account->Login = "mario";
  account->UserType = 0;
  account->SendRADIUSDisconnectMessage();
  EXPECT_EQ(sent.back().UserName, "mario");

  RadiusDisconnectSender.Set(std::make_shared<FunctionDisconnect>(
      [](const TDisconnectRequest&) -> bool { throw std::runtime_error("socket gone"); }));
  auto failing = Session();
  EXPECT_NO_THROW(failing->SendRADIUSDisconnectMessage());
  EXPECT_FALSE(failing->DisconnectSent);
  EXPECT_NE(Log().find("socket gone  [SendRADIUSDisconnectMessage]"), std::string::npos) << Log();
}

TEST_F(ConnectedUserTest, PostLogoutSummary) {
  struct Case {
    const char* what;
    int mode;
    double balance, cost;
    TDateTime available;
    int64_t availableKB, bytes;
    double minutesIn;
    std::string expected;
  } cases[] = {
      {"post-paid", 0, 0, 1234.5, 0, 0, 0, 5, "Session cost : EUR 1,234.50"},
      {"prepaid", 1, 10.00, 2.25, 0, 0, 0, 5,
       "Session cost : EUR 2.25<BR>Remaining credit : EUR 7.75"},
      {"traffic", 2, 0, 0, 0, 2048, 1024 * 1024, 5, "Remaining traffic : 1.00 MB"},
      {"traffic overrun", 2, 0, 0, 0, 10, 1024 * 1024, 5, "Remaining traffic : 0.00 MB"},
      {"time", 4, 0, 0, Minutes(60), 0, 0, 15, "Remaining time : 0:45:00"},
      // The days are those left, not those of the allowance.
      {"time, days", 4, 0, 0, 2.5, 0, 0, 25 * 60, "Remaining time : 1:11:00:00"},
      {"time overrun", 4, 0, 0, Minutes(10), 0, 0, 12, "Remaining time : 0:00:00"},
      {"free", 5, 0, 0, 0, 0, 0, 75, "Connection time : 1:15:00"},
      {"free, days", 5, 0, 0, 0, 0, 0, 26 * 60 + 1, "Connection time : 1:2:01:00"},
  };
  for (const Case& c : cases) {
    auto s = Session(c.minutesIn);
    s->NavigationMode = static_cast<uint8_t>(c.mode);
    s->Balance = M(c.balance);
    s->Cost = M(c.cost);
    s->AvailableTime = c.available;
    s->AvailableKB = c.availableKB;
    s->TrafficoGeneratoByte = c.bytes;
    EXPECT_EQ(s->GetPostLogoutInfo(kLanguageEnglish), c.expected) << c.what;
  }
  auto flat = Session();
  flat->NavigationMode = 3;
  flat->FlatEndDate = EncodeDate(2026, 12, 31);
  EXPECT_EQ(flat->GetPostLogoutInfo(kLanguageEnglish), "Subscription expires on : 12/31/2026");
}

TEST_F(ConnectedUserTest, PaymentFormEscapesEveryValue) {
  ResetPublicAddressForTests([] { return true; });
  ServerConfig->UsersWebServiceURL = "http://users.test/service.asmx";
  SetPublicAddressTransports(nullptr, [](const std::string&) { return "198.51.100.4"; });
  ServerConfig->EmailAccount = "shop@example.test";
  ServerConfig->URLReturnOK = "http://portal.test/ok.htm";
  ServerConfig->URLReturnKO = "http://portal.test/ko.htm";
  ServerConfig->Currency = "EUR";

  auto s = Session();
  s->Login = "anna&Username=bob";
  s->Name = "Anna";
  s->LastName = "O'Neil";
  s->Address = "Via Roma 1";
  s->ZIPCODE = "00100";
  s->City = "Roma";
  s->Telephone = "06 1234";
  s->Email = "anna@example.test";
  s->Province = "RM";
  s->Country = "IT";
  std::string html = s->GetPayPalButtonHtml("Credit 10", "ok", "10.00", "x=1", "", "id=7");
  EXPECT_EQ(html,
            "<input type=hidden name=cmd value=_xclick>"
            "<input type=hidden name=business value='shop@example.test'>"
            "<input type=hidden name=amount value='10.00'>"
            "<input type=hidden name=item_number value=1>"
            "<input type=hidden name=no_shipping value=1>"
            "<input type=hidden name=return value='http://portal.test/ok.htm?status=ok+&amp;x=1'>"
            "<input type=hidden name=cancel_return value='http://portal.test/ko.htm'>"
            "<input type=hidden name=notify_url value='http://198.51.100.4/paypalipn.htm?"
            "Username=anna%26Username%3Dbob&amp;id=7'>"
            "<input type=hidden name=no_note value=1>"
            "<input type=hidden name=currency_code value='EUR'>"
            "<input type=hidden name=bn value=PP-BuyNowBF>"
            "<input type=hidden name=item_name value='Credit 10'>"
            "<input type=hidden name=first_name value='Anna'>"
            "<input type=hidden name=last_name value='O&#39;Neil'>"
            "<input type=hidden name=address1 value='Via Roma 1'>"
            "<input type=hidden name=zip value='00100'>"
            "<input type=hidden name=city value='Roma'>"
            "<input type=hidden name=night_phone_a value='06 1234'>"
            "<input type=hidden name=email value='anna@example.test'>"
            "<input type=hidden name=province value='RM'>"
            "<input type=hidden name=state value='IT'>");

  // Hostile customer data stays inside its value; a given return URL is used as it is.
  s->City = "'><script>alert(1)</script>";
  html = s->GetPayPalButtonHtml("<b>", "ok", "1 onmouseover=x", "", "http://r.test/?a=1", "");
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("value='&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;'"), std::string::npos);
  EXPECT_NE(html.find("name=amount value='1 onmouseover=x'"), std::string::npos);
  EXPECT_NE(html.find("name=return value='http://r.test/?a=1'"), std::string::npos);
}

}  // namespace
}  // namespace qw
