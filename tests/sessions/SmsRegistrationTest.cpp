// Registration by SMS and from the portal on both database kinds, against a stub of the
// users web service: numbers, refusals before any SMS, the SMS limits, recharge codes and
// the initial subscription.
#include <fstream>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ServerLock.h"
#include "sessions/SmsRegistration.h"

#include "LoginSupport.h"
#include "support/OutsidePeers.h"

namespace qw {
namespace {

using test::kCurrentLanguage;
using test::LoginTest;
using test::T;

TEST(MobileNumberTest, PrefixesBlanksAndLetters) {
  const std::string italianOnly =
      "Per la registrazione è necessario utilizzare un numero di Cellulare italiano !";
  struct TCase {
    const char* raw;
    bool onlyItalian;
    const char* number;  // nullptr: refused
    bool italianText;
  } cases[] = {
      {"+39 333 12", true, "33312", false},
      {"0039 3331234567", true, "3331234567", false},
      {"333+39 1234", true, "3331234", false},
      {"+44 7700 900123", true, nullptr, true},
      {"0044 7700900123", true, nullptr, true},
      {"+44 7700 900123", false, "+447700900123", false},
      {"0044 7700900123", false, "00447700900123", false},
      {"33312abc", true, nullptr, false},
      {"333\r\n12", false, nullptr, false},
      {"33", false, nullptr, false},
      {"", true, nullptr, false},
      {"3+33", false, nullptr, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.raw);
    const TMobileNumber n = CleanMobileNumber(c.raw, c.onlyItalian);
    if (c.number) {
      EXPECT_EQ(n.number, c.number);
      EXPECT_EQ(n.refusal, "");
    } else {
      EXPECT_FALSE(n.refusal.empty());
      EXPECT_EQ(n.refusal == italianOnly, c.italianText);
    }
  }
}

TEST(SmsLimitsTest, PerRequesterPerNumberAndOfAll) {
  TSmsLimits limits;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limits.Take("pc:1", "33300" + std::to_string(i)));
  EXPECT_FALSE(limits.Take("pc:1", "333009"));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(limits.Take("pc:" + std::to_string(i), "3334444"));
  EXPECT_FALSE(limits.Take("pc:9", "3334444"));
  TSmsLimits few;
  few.SetSettings({100, 100, 5});
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(few.Take("pc:" + std::to_string(i), "333" + std::to_string(i)));
  EXPECT_FALSE(few.Take("pc:x", "333x"));
}

class SmsRegistrationTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary | std::ios::app);
    static const char* codes[] = {"ita", "eng", "fre", "spa", "ger", "por"};
    for (int id : {142, 1058, 1070, 1071, 1072, 1074, 1075, 1536})
      for (int l = 0; l <= kHighestLanguage; ++l)
        f << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
    f.close();
    ASSERT_TRUE(LoadLanguage(kCurrentLanguage));
    stub_ = std::make_unique<test::WebServiceStub>(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    TServerConfig& c = *ServerConfig;
    c.UsersWebServiceNamespace = "http://users.test/ws/";
    c.UsersWebServiceCustomerCode = "C-0042";
    c.UsersWebServiceURL = stub_->Url("/accept/40");
    c.AvailableSMS = 50;
    c.SMSText = "L=%LOGIN%\r\nP=%PASSWORD%";
    c.IDGroup = c.IDWIFIGroup = group_;
    c.IDWeeklyRatePlan = c.IDWIFIWeeklyRatePlan = plan_;
    c.InitialBalanceWired = Money::FromCents(500);
  }

  std::string Register(const std::string& phone, const std::string& extra = "",
                       const std::string& requester = "ip:10.0.0.5") {
    TEnStringList v("MobilePhone=" + phone + "\r\nName=Ada\r\nLastName=Rossi" + extra);
    return ConnectionManager->RegisterBySMS(v, requester);
  }
  size_t Sent() { return stub_->Requests().size(); }
  // The password of the last SMS the stub received.
  std::string LastPassword() {
    const auto r = stub_->Requests();
    if (r.empty()) return {};
    const size_t p = r.back().body.find("P=");
    return p == std::string::npos ? "" : r.back().body.substr(p + 2, 8);
  }
  TDbValue UserField(const std::string& login, const std::string& field) {
    auto q = Db().NewQuery("Select " + field + " From Users Where Login=?", {login});
    q->Open();
    return q->Eof() ? TDbValue() : q->FieldByName(field);
  }
  int64_t Users() { return Scalar("Select Count(*) From Users").AsInteger(); }

  test::TempDir dir_;
  std::unique_ptr<test::WebServiceStub> stub_;
};

TEST_P(SmsRegistrationTest, TheNumberBecomesTheLoginAndTheSmsCarriesThePassword) {
  EXPECT_EQ(Register("+39 333 1234567"), "OK");
  ASSERT_EQ(Sent(), 1u);
  const auto sms = stub_->Requests().back().body;
  EXPECT_NE(sms.find("3331234567"), std::string::npos);
  EXPECT_NE(sms.find("L=3331234567&#13;P="), std::string::npos) << sms;  // line feeds removed
  const std::string password = LastPassword();
  ASSERT_EQ(password.size(), 8u);
  EXPECT_EQ(UserField("3331234567", "PasswordMD5").AsString(), ComputePasswordMD5(password));
  EXPECT_EQ(UserField("3331234567", "MobilePhone").AsString(), "3331234567");
  EXPECT_TRUE(UserField("3331234567", "RegisteredBySMS").AsBoolean());
  EXPECT_EQ(UserField("3331234567", "Name").AsString(), "Ada");
  EXPECT_EQ(UserField("3331234567", "IDGroup").AsInteger(), group_);
  // The customer logs in with what the SMS said.
  TLoginRequest r = AtWorkstation("3331234567", AddWorkstation("PC1"), password);
  std::string reply;
  EXPECT_GE(Login(r, reply), 0) << reply;
}

TEST_P(SmsRegistrationTest, RefusalsComeBeforeAnySmsAndWriteNothing) {
  const int64_t before = Users();
  AddUser("3330000000");
  TServerConfig& c = *ServerConfig;
  struct TCase {
    const char* phone;
    const char* extra;
    std::string reply;
  } cases[] = {
      {"+44 7700900123", "",
       "ErrorMsg=Per la registrazione è necessario utilizzare un numero di "
       "Cellulare italiano !"},
      {"333 12ab", "", "ErrorMsg=Invalid mobile phone number !"},
      {"3330000000", "", "ErrorMsg=" + T(1075, kCurrentLanguage)},
      {"3331111111", "\r\nCodiceRicarica=NOSUCH", "ErrorMsg=" + T(1058, kCurrentLanguage)},
      {"3331111111", "\r\nCity=Ro\x01ma", "ErrorMsg=Error in the registration process !"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.phone);
    EXPECT_EQ(Register(k.phone, k.extra), k.reply);
  }
  c.AvailableSMS = 0;
  EXPECT_EQ(Register("3332222222"), "ErrorMsg=" + T(1074, kCurrentLanguage));
  c.AvailableSMS = 50;
  c.UsersWebServiceURL = stub_->Url("/refuse/Credito%20esaurito");
  EXPECT_EQ(Register("3332222222"), "ErrorMsg=Credito esaurito");
  EXPECT_EQ(Sent(), 1u);  // only the one the service refused
  EXPECT_EQ(Users(), before + 1);
  // Without the Italian rule the international number is taken as it is.
  c.OnlyItalianNumber = false;
  c.UsersWebServiceURL = stub_->Url("/accept/40");
  EXPECT_EQ(Register("+44 7700900123"), "OK");
  EXPECT_FALSE(UserField("+447700900123", "IDUser").IsNull());
}

TEST_P(SmsRegistrationTest, TheLimitsRefuseBeforeSending) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Register("33350000" + std::to_string(i)), "OK");
  EXPECT_EQ(Register("333500009"), "ErrorMsg=" + T(1074, kCurrentLanguage));
  EXPECT_EQ(Sent(), 3u);
  EXPECT_NE(Log().find("SmsPerRequesterPerHour"), std::string::npos);
  EXPECT_EQ(Register("333500009", "", "ip:10.0.0.6"), "OK");
}

TEST_P(SmsRegistrationTest, AHotspotRegistrationGetsItsCodeAndSubscription) {
  TServerConfig& c = *ServerConfig;
  TDbRecord sub;
  sub.Set("IDWeeklyRatePlan", plan_);
  sub.Set("Mb", 3);
  sub.Set("Duration", 10);
  c.WIFINavigationMode = 2;
  c.UseInitialSubscriptionWIFI = true;
  c.IDInitialSubscriptionWIFI = Insert("TrafficRates", sub);
  TDbRecord code;
  code.Set("Code", "CARD1");
  code.Set("Amount", 5.0);
  SetFieldBool(code, "Sold", true);
  Insert("PrepaidRecharges", code);
  EXPECT_EQ(Register("3337777777", "\r\nConncectionType=1\r\nCodiceRicarica=CARD1"), "OK");
  const int64_t id = UserField("3337777777", "IDUser").AsInteger();
  EXPECT_EQ(UserField("3337777777", "NavigationMode").AsInteger(), 2);
  EXPECT_EQ(UserField("3337777777", "AvailableKB").AsInteger(), 3072);
  EXPECT_TRUE(UserField("3337777777", "SubscriptionWithExpiration").AsBoolean());
  EXPECT_EQ(Scalar("Select IDUser From PrepaidRecharges Where Code='CARD1'").AsInteger(), id);
  // The code's amount does not go to the balance.
  EXPECT_EQ(UserField("3337777777", "Balance").AsMoney(), Money());
  // Used once: a second registration with it is refused before its SMS.
  EXPECT_EQ(Register("3338888888", "\r\nCodiceRicarica=CARD1"),
            "ErrorMsg=" + T(1071, kCurrentLanguage));
  EXPECT_EQ(Sent(), 1u);
}

TEST_P(SmsRegistrationTest, TheWebFormMakesAnAccountOnce) {
  ServerConfig->CaptivePortal.WebRegistrationIDGroup = group_;
  ServerConfig->CaptivePortal.WebRegistrationNavigationMode = 1;
  TEnStringList v("Username= web.user \r\nPassword=a+b%2B\r\nName=Ada\r\nEMail=a@b.c");
  ServerLockGuard lock(ServerLock());
  EXPECT_EQ(ConnectionManager->RegisterFromWeb(v), "OK");
  EXPECT_EQ(UserField("web.user", "PasswordMD5").AsString(), ComputePasswordMD5("a+b%2B"));
  EXPECT_EQ(UserField("web.user", "IDGroup").AsInteger(), group_);
  EXPECT_EQ(ConnectionManager->RegisterFromWeb(v), "ErrorMsg=" + T(142, test::kPortalLanguage));
}

QW_DATABASE_TEST_P(SmsRegistrationTest);

}  // namespace
}  // namespace qw
