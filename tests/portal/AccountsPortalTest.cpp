// The account pages' side of the program over the real database and connection manager:
// the customer before his login, a change of password that the next login takes, the
// group's welcome message and the locations' set-up texts.
#include "portal/AccountsPortal.h"

#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "portal/ConnectionManagerPortal.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginSupport.h"

namespace qw {
namespace {

class AccountsPortalTest : public test::LoginTest {
 protected:
  TPortalLoginRequest Request(const std::string& login, const std::string& password) {
    TPortalLoginRequest r;
    r.Login = ascii::UpperCase(login);
    r.Password = ComputePasswordMD5(password);
    r.ClientAddress = "192.168.5.20";
    r.MacAddress = "00-11-22-33-44-20";
    return r;
  }
  // The pages call it holding ServerLock.
  ServerLockGuard lock_{ServerLock()};
  TAccountsPortal accounts_;
  TConnectionManagerPortal sessions_;
};

TEST_P(AccountsPortalTest, TheCustomerBeforeHisLoginByPasswordDigestOrTicketCode) {
  AddUser("ada", [](TDbRecord& u) {
    u.Set("City", "Pisa");
    u.Set("Name", "<b>Ada</b>");
  });
  AddUser("TK7", [](TDbRecord& u) {
    u.Set("UserType", 1);
    SetFieldBool(u, "TermsOfUseAccepted", true);
  });
  const std::string digest = ComputePasswordMD5("secret");
  struct Case {
    std::string code, login, digest;
    bool found, accepted;
  } cases[] = {
      {"", "ada", digest, true, false},
      {"", "ADA", ascii::LowerCase(digest), true, false},
      {"", "ada", ComputePasswordMD5("guess"), false, false},
      {"", "ada", "", false, false},
      {"", "", digest, false, false},
      {"", "ada' Or '1'='1", digest, false, false},
      {"TK7", "", "", true, true},
      {"ada", "", "", false, false},  // a code names tickets only
  };
  for (const Case& c : cases) {
    auto a = accounts_.TermsOfUseAccount("192.168.5.20", c.code, c.login, c.digest);
    ASSERT_EQ(a.has_value(), c.found) << c.code << "|" << c.login;
    if (!a) continue;
    EXPECT_EQ(a->Accepted, c.accepted) << c.code << "|" << c.login;
  }
  auto ada = accounts_.TermsOfUseAccount("192.168.5.20", "", "ada", digest);
  EXPECT_EQ(ada->Customer.Name, "<b>Ada</b>");
  EXPECT_EQ(ada->Customer.LastName, "Lovelace");
  EXPECT_EQ(ada->Customer.City, "Pisa");
}

// The page tells a right password from a wrong one, so its tries count as logins: a client
// that failed a login too often is held back there, even with the right password.
TEST_P(AccountsPortalTest, TheTermsLookupIsThrottledAsTheLogin) {
  AddUser("ada");
  const std::string digest = ComputePasswordMD5("secret");
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(accounts_.TermsOfUseAccount("192.168.5.30", "", "ada",
                                             ComputePasswordMD5("guess" + std::to_string(i))));
  EXPECT_FALSE(accounts_.TermsOfUseAccount("192.168.5.30", "", "ada", digest).has_value());
  EXPECT_TRUE(accounts_.TermsOfUseAccount("192.168.5.20", "", "ada", digest).has_value());
  // And so is the login itself.
  TPortalLoginRequest r = Request("ada", "secret");
  r.ClientAddress = "192.168.5.30";
  EXPECT_LT(sessions_.Login(r).SessionIndex, 0);
}

// With the terms on, the first login marks them accepted: the terms page then posts the
// login on without showing them.
TEST_P(AccountsPortalTest, TheTermsAreAcceptedOnceByTheLogin) {
  AddUser("ada");
  ServerConfig->CaptivePortal.ShowTermsOfUse = true;
  const std::string digest = ComputePasswordMD5("secret");
  EXPECT_FALSE(accounts_.TermsOfUseAccount("192.168.5.20", "", "ada", digest)->Accepted);
  ASSERT_GE(sessions_.Login(Request("ada", "secret")).SessionIndex, 0) << Log();
  EXPECT_TRUE(accounts_.TermsOfUseAccount("192.168.5.20", "", "ada", digest)->Accepted);
}

TEST_P(AccountsPortalTest, AChangedPasswordIsTheOneTheNextLoginTakes) {
  const int32_t ada = AddUser("ada");
  AddUser("bob");
  int32_t index = sessions_.Login(Request("ada", "secret")).SessionIndex;
  ASSERT_GE(index, 0) << Log();
  EXPECT_TRUE(accounts_.SessionPasswordIs(index, " Secret "));
  EXPECT_FALSE(accounts_.SessionPasswordIs(index, "secrets"));
  EXPECT_FALSE(accounts_.SessionPasswordIs(index + 1, "secret"));
  ASSERT_TRUE(accounts_.ChangePassword(index, " n3w+p'ass "));
  EXPECT_FALSE(accounts_.ChangePassword(index + 1, "other"));
  EXPECT_EQ(Scalar("Select Password From Users Where IDUser=" + std::to_string(ada)).AsString(),
            "N3W+P'ASS");
  EXPECT_EQ(Scalar("Select PasswordMD5 From Users Where IDUser=" + std::to_string(ada)).AsString(),
            ComputePasswordMD5("N3W+P'ASS"));
  // Only hers; the session checks the new one at the next change.
  EXPECT_EQ(Scalar("Select Password From Users Where Login='bob'").AsString(), "secret");
  EXPECT_TRUE(accounts_.SessionPasswordIs(index, "n3w+p'ass"));
  EXPECT_FALSE(accounts_.SessionPasswordIs(index, "secret"));
  ASSERT_TRUE(sessions_.Logout(index, true, kLanguageEnglish).has_value());
  EXPECT_LT(sessions_.Login(Request("ada", "secret")).SessionIndex, 0);
  EXPECT_GE(sessions_.Login(Request("ada", "N3W+P'ass")).SessionIndex, 0) << Log();
}

TEST_P(AccountsPortalTest, TheWelcomeMessageOfTheSessionsGroup) {
  TDbRecord alert;
  alert.Set("Html", "<h1>Welcome</h1>");
  alert.Set("Width", 300);
  alert.Set("Height", 200);
  SetFieldBool(alert, "FullScreen", false);
  const int32_t id = Insert("UserAlerts", alert);
  const int32_t welcoming = AddGroup([id](TDbRecord& g) { g.Set("IDAlertLoginWIFI", id); });
  AddUser("ada", [welcoming](TDbRecord& u) { u.Set("IDGroup", welcoming); });
  AddUser("bob");
  int32_t adas = sessions_.Login(Request("ada", "secret")).SessionIndex;
  TPortalLoginRequest bobs = Request("bob", "secret");
  bobs.ClientAddress = "192.168.5.21";
  bobs.MacAddress = "00-11-22-33-44-21";
  int32_t bobsIndex = sessions_.Login(bobs).SessionIndex;
  ASSERT_GE(adas, 0) << Log();
  ASSERT_GE(bobsIndex, 0) << Log();
  EXPECT_EQ(accounts_.GroupMessage(adas), "<h1>Welcome</h1>");
  EXPECT_EQ(accounts_.GroupMessage(bobsIndex), "");
  EXPECT_EQ(accounts_.GroupMessage(7), "");
}

TEST_P(AccountsPortalTest, TheLocationsAndTheirSetupTexts) {
  EXPECT_TRUE(accounts_.SetupLocations().empty());
  EXPECT_EQ(accounts_.RouterSetupText(1).Text, "");
  const TSqlDialect& sql = Db().Dialect();
  for (const char* row : {"(3, 'Beach', 'beach-nas', 0, '60')",
                          "(5, 'Generic', 'gen-nas', 3, '61')", "(8, 'Bad', 'bad-nas', 0, '300')"})
    Db().ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, DeviceType, IP3, "
        "LocalLan, StaticIP, Hostname, Enabled) VALUES " +
        std::string(row).insert(std::string(row).size() - 1, ", " + sql.BoolToSQL(true) + ", " +
                                                                 sql.BoolToSQL(false) + ", '', " +
                                                                 sql.BoolToSQL(true)));
  ServerConfig->RouterScriptURL = "https://setup.example.com/wrtcfg.asp";
  ServerConfig->RadiusSharedSecret = "s3cr&t";
  TLocationsManager locations(
      &Db(), "192.168.5.1", [] { return std::string("203.0.113.7"); },
      [](const std::string&) { return std::string(); });
  TAccountsPortal accounts(nullptr, &locations);
  std::vector<TSetupLocation> list = accounts.SetupLocations();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, 3);
  EXPECT_EQ(list[0].Name, "Beach");
  TRouterSetupScript beach = accounts.RouterSetupText(3);
  EXPECT_NE(beach.Text.find("nasid=beach%2Dnas"), std::string::npos) << beach.Text << beach.Reason;
  EXPECT_NE(beach.Text.find("Secret=s3cr%26t"), std::string::npos) << beach.Text;
  EXPECT_EQ(accounts.RouterSetupText(5).Text, "");
  EXPECT_NE(accounts.RouterSetupText(5).Reason, "");
  EXPECT_NE(accounts.RouterSetupText(8).Reason.find("IP3"), std::string::npos);
  EXPECT_EQ(accounts.RouterSetupText(99).Text, "");
  // No command server: no console anywhere.
  EXPECT_FALSE(accounts.IsConsoleAddress("127.0.0.1"));
}

QW_DATABASE_TEST_P(AccountsPortalTest);

}  // namespace
}  // namespace qw
