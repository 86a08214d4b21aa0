// The customer login on both database kinds: its refusals, credit boundaries, the
// all-or-nothing opening, racing logins and the roads by id.
#include <thread>

#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"

#include "LoginSupport.h"
#include "sessions/CustomerLogin.h"
#include "support/RecordingConnection.h"

namespace qw {
namespace {

using test::kCurrentLanguage;
using test::kCustomerLanguage;
using test::kPortalLanguage;
using test::LoginTest;
using test::T;

enum class Form { Replaced, Appended, WithLines, Identity };

class CustomerLoginTest : public LoginTest {
 public:
  // Test hooks for the refusal table (LoginTest's helpers are protected).
  int32_t User(const std::string& login, const Edit& edit = {}) { return AddUser(login, edit); }
  int32_t Workstation(const std::string& name, int32_t type = kWorkstationPC,
                      int32_t flags = kFlagOnline) {
    return AddWorkstation(name, type, flags);
  }
  TLoginRequest At(const std::string& login, int32_t ws) { return AtWorkstation(login, ws); }
  int32_t Group(const Edit& edit) { return AddGroup(edit); }
  int32_t Plan(double hourly, double connection) { return AddPlan(hourly, connection, {}); }
  TServerConfig& Config() { return *ServerConfig; }
  void Exec(const std::string& sql) { Db().ExecSQL(sql); }
  int64_t LoggedCount() {
    return Scalar("Select Count(*) From Users Where Logged=" +
                  dmDBCommon->Dialect().BoolToSQL(true))
        .AsInteger();
  }
};

struct Refusal {
  const char* label;
  int32_t text;
  int32_t language;
  Form form;
  std::string suffix;  // after the text ("." for some)
  // Prepares the case; gives the request.
  std::function<TLoginRequest(CustomerLoginTest&)> arrange;
  std::string replaced = "";  // the place-holder's value, when the refusal fills it
};

TLoginRequest Hotspot(const std::string& login, const std::string& ip) {
  TLoginRequest r;
  r.Login = login;
  r.Password = ComputePasswordMD5("secret");
  r.Kind = kConnectionHotspotLan;
  r.IP = ip;
  return r;
}

std::vector<Refusal> RefusalCases() {
  using L = CustomerLoginTest;
  const int32_t cur = kCurrentLanguage, conn = kCurrentLanguage, cust = kCustomerLanguage;
  return {
      {"maintenance", 331, cur, Form::Replaced, "",
       [](L& t) {
         t.User("ada");
         return t.At("ada", t.Workstation("PC1", kWorkstationPC, kFlagOnline | kFlagMaintenance));
       }},
      {"suspended", 1082, cur, Form::Replaced, "",
       [](L& t) {
         t.User("ada");
         ConnectionManager->Suspended = true;
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"locked for a debt", 1077, cur, Form::Replaced, "",
       [](L& t) {
         t.User("ada");
         return t.At("ada",
                     t.Workstation("PC1", kWorkstationPC, kFlagOnline | kFlagLockedUntilPaid));
       }},
      {"ticket expired", 253, conn, Form::Replaced, ".",
       [](L& t) {
         t.User("T-100", [](TDbRecord& u) {
           u.Set("UserType", 1);
           u.Set("TicketExpiration", TDbValue::FromDateTime(Date() - 1));
         });
         TLoginRequest r = t.At("T-100", t.Workstation("PC1"));
         r.UserType = 1;
         return r;
       }},
      {"ticket not sold", 254, conn, Form::Replaced, ".",
       [](L& t) {
         t.User("T-100", [](TDbRecord& u) {
           u.Set("UserType", 1);
           SetFieldBool(u, "Sold", false);
         });
         TLoginRequest r = t.At("T-100", t.Workstation("PC1"));
         r.UserType = 1;
         return r;
       }},
      {"nobody with that id", 37, cur, Form::Replaced, "",
       [](L& t) {
         TLoginRequest r = t.At("", t.Workstation("PC1"));
         r.IDUser = 4242;
         r.Name = "Ada";
         r.LastName = "Lovelace";
         return r;
       }},
      {"a recharge code typed as a ticket", 1537, conn, Form::Replaced, "",
       [](L& t) {
         t.Exec("Insert into PrepaidRecharges (Code, Amount) Values ('RC-7', 5)");
         TLoginRequest r = t.At("RC-7", t.Workstation("PC1"));
         r.UserType = 1;
         return r;
       }},
      {"no such ticket", 251, conn, Form::Replaced, "",
       [](L& t) {
         TLoginRequest r = t.At("T-404", t.Workstation("PC1"));
         r.UserType = 1;
         return r;
       }},
      {"wrong password", 149, conn, Form::Replaced, "",
       [](L& t) {
         t.User("ada");
         TLoginRequest r = t.At("ada", t.Workstation("PC1"));
         r.Password = ComputePasswordMD5("guess");
         return r;
       }},
      {"hotspot: unknown account in the portal's language", 149, kPortalLanguage, Form::Replaced,
       "", [](L&) { return Hotspot("nobody", "192.168.5.20"); }},
      {"address already in a session", 71, cust, Form::Replaced, "",
       [](L& t) {
         t.User("ada");
         auto other = std::make_unique<TConnectedUser>();
         other->IDUser = 999;
         other->IP = "192.168.5.20";
         ConnectionManager->Add(std::move(other));
         return Hotspot("ada", "192.168.5.20");
       }},
      {"no hotspot access", 31, cust, Form::Appended, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { SetFieldBool(u, "WIFIAccess", false); });
         return Hotspot("ada", "192.168.5.20");
       }},
      {"traffic customer at a wired PC", 333, cust, Form::Appended, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           u.Set("NavigationMode", 2);
           u.Set("AvailableKB", 100);
         });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"disabled", 298, cust, Form::Appended, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { SetFieldBool(u, "Disabled", true); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"account expired", 332, cust, Form::Appended, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           SetFieldBool(u, "AccountWithExpiration", true);
           u.Set("AccountExpiration", TDbValue::FromDateTime(Now()));
         });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"already logged in", 150, cust, Form::Appended, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { SetFieldBool(u, "Logged", true); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"no rate in force", 151, cust, Form::Appended, ".",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { u.Set("IDWeeklyRatePlan", 777); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"no VoIP rate in force", 1046, cust, Form::Appended, ".",
       [](L& t) {
         t.Config().UsaVoip = true;
         t.User("ada", [](TDbRecord& u) { u.Set("IDVoIPWeeklyRatePlan", 777); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"group missing", 152, cust, Form::Appended, ".",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { u.Set("IDGroup", 777); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"prepaid credit exhausted", 153, cust, Form::WithLines, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) { u.Set("Balance", 0.01); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"time exhausted", 327, cust, Form::WithLines, ".",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           u.Set("NavigationMode", 4);
           u.Set("AvailableTime", TDbValue::FromDateTime(50.0 / kMillisecondsPerDay));
         });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"traffic exhausted", 328, cust, Form::WithLines, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           u.Set("NavigationMode", 2);
           u.Set("AvailableKB", 0);
         });
         TLoginRequest r = Hotspot("ada", "192.168.5.20");
         return r;
       }},
      {"flat period not started", 329, cur, Form::WithLines, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           u.Set("NavigationMode", 3);
           u.Set("FlatStartingDate", TDbValue::FromDateTime(Date() + 2));
           u.Set("FlatEndDate", TDbValue::FromDateTime(Date() + 9));
         });
         return t.At("ada", t.Workstation("PC1"));
       },
       DateToStr(Date() + 2)},
      {"flat period over", 330, cur, Form::WithLines, "",
       [](L& t) {
         t.User("ada", [](TDbRecord& u) {
           u.Set("NavigationMode", 3);
           u.Set("FlatStartingDate", TDbValue::FromDateTime(Date() - 9));
           u.Set("FlatEndDate", TDbValue::FromDateTime(Date() - 2));
         });
         return t.At("ada", t.Workstation("PC1"));
       },
       DateToStr(Date() - 2)},
      {"group forbids login and password", 1196, cust, Form::Identity, "",
       [](L& t) {
         int32_t g = t.Group([](TDbRecord& g) { SetFieldBool(g, "UseLoginPasswordAuth", false); });
         t.User("ada", [g](TDbRecord& u) { u.Set("IDGroup", g); });
         return t.At("ada", t.Workstation("PC1"));
       }},
      {"group forbids the smart card", 1197, cust, Form::Identity, "",
       [](L& t) {
         int32_t g = t.Group([](TDbRecord& g) { SetFieldBool(g, "UseSmartCardAuth", false); });
         int32_t id = t.User("ada", [g](TDbRecord& u) { u.Set("IDGroup", g); });
         TLoginRequest r = t.At("", t.Workstation("PC1"));
         r.IDUser = id;
         r.Name = "Ada";
         r.LastName = "Lovelace";
         return r;
       }},
      {"MAC differs from the stored one", 1198, cust, Form::Identity, "",
       [](L& t) {
         int32_t g =
             t.Group([](TDbRecord& g) { SetFieldBool(g, "LoginPasswordFromMACCADDRESS", true); });
         t.User("ada", [g](TDbRecord& u) {
           u.Set("IDGroup", g);
           u.Set("MACAddress", "00-11-22-33-44-55");
         });
         TLoginRequest r = Hotspot("ada", "10.9.0.4");
         r.Kind = kConnectionRemoteLocation;
         r.MAC = "00-11-22-33-44-66";
         return r;
       },
       "00-11-22-33-44-66"},
  };
}

TEST_P(CustomerLoginTest, EachRefusalHasItsTextLanguageAndFormAndChangesNothing) {
  ServerLockGuard lock(ServerLock());  // the cases open sessions of their own
  for (const Refusal& c : RefusalCases()) {
    SCOPED_TRACE(c.label);
    Exec("Delete From Users");
    Exec("Delete From Workstations");
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
    ServerConfig->UsaVoip = false;
    TLoginRequest request = c.arrange(*this);
    const int64_t balances = Scalar("Select Count(*) From Users Where Balance <> 10").AsInteger();
    const int sessionsBefore = ConnectionManager->Count();
    const int64_t loggedBefore = LoggedCount();
    std::string reply;
    EXPECT_EQ(Login(request, reply), -1);
    std::string text = T(c.text, c.language);
    text.replace(text.find("[XXX]") + 1, 3, c.replaced.empty() ? "XXX" : c.replaced);
    const std::string error = "ErrorMsg=" + text + c.suffix;
    switch (c.form) {
      case Form::Replaced:
        EXPECT_EQ(reply, error);
        break;
      case Form::Appended:
        EXPECT_TRUE(reply.starts_with("IDUser=")) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + error)) << reply;
        break;
      case Form::WithLines:
        EXPECT_FALSE(reply.starts_with("IDUser=")) << reply;
        EXPECT_NE(reply.find(error + "\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("CreditoEsaurito=TRUE\r\n"), std::string::npos) << reply;
        EXPECT_NE(reply.find("NavigationMode="), std::string::npos) << reply;
        break;
      case Form::Identity:
        EXPECT_TRUE(reply.starts_with("Name=Ada\r\nLastName=Lovelace\r\nIDUser=")) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n" + error + "\r\n")) << reply;
        break;
    }
    EXPECT_EQ(ConnectionManager->Count(), sessionsBefore);
    EXPECT_EQ(OpenSessions(), 0);
    EXPECT_EQ(Scalar("Select Count(*) From Users Where Balance <> 10").AsInteger(), balances);
    EXPECT_EQ(LoggedCount(), loggedBefore);
  }
}

TEST_P(CustomerLoginTest, AWorkstationRefusalLeavesTheRowWithTheCallerOthersTakeIt) {
  AddUser("ada");
  TLoginRequest r = AtWorkstation("ada", AddWorkstation("PC1", kWorkstationPC, kFlagMaintenance));
  std::string reply;
  ASSERT_EQ(Login(r, reply), -1);
  EXPECT_NE(r.WorkstationDS, nullptr);
  r = AtWorkstation("ada", AddWorkstation("PC2"));
  r.Password = ComputePasswordMD5("wrong");
  ASSERT_EQ(Login(r, reply), -1);
  EXPECT_EQ(r.WorkstationDS, nullptr);
}

// Fixed point: the balance must exceed the fee by more than one cent.
TEST_P(CustomerLoginTest, CreditBoundariesAndTheFirstCharge) {
  struct Case {
    const char* what;
    double balance;
    int mode;
    double fee;
    std::vector<std::pair<int, double>> steps;
    int32_t workstationType;
    bool opens;
    Money after;
  };
  const std::vector<Case> cases = {
      {"fee 0.50, balance 0.50", 0.50, 1, 0.50, {}, kWorkstationPC, false, Money::FromCents(50)},
      {"fee 0.50, balance 0.51", 0.51, 1, 0.50, {}, kWorkstationPC, false, Money::FromCents(51)},
      {"fee 0.50, balance 0.5101",
       0.5101,
       1,
       0.50,
       {},
       kWorkstationPC,
       true,
       Money::FromUnits(101)},
      {"fee 0.50, balance 0.52 at a PC",
       0.52,
       1,
       0.50,
       {},
       kWorkstationPC,
       true,
       Money::FromCents(2)},
      {"fee 0.50, balance 0.52 at a kiosk",
       0.52,
       1,
       0.50,
       {},
       kWorkstationKiosk,
       true,
       Money::FromCents(2)},
      {"fee 0.50, balance 0.52 at a phone",
       0.52,
       1,
       0.50,
       {},
       kWorkstationPhone,
       true,
       Money::FromCents(52)},
      {"no fee, balance 0.01", 0.01, 1, 0, {}, kWorkstationPC, false, Money::FromCents(1)},
      {"no fee, balance 0.0101", 0.0101, 1, 0, {}, kWorkstationPC, true, Money::FromUnits(101)},
      {"steps, balance below the first",
       0.9999,
       1,
       0.50,
       {{30, 1.00}, {60, 0.8}},
       kWorkstationPC,
       false,
       Money::FromUnits(9999)},
      {"steps, balance equal to the first",
       1.00,
       1,
       0.50,
       {{30, 1.00}, {60, 0.8}},
       kWorkstationPC,
       true,
       Money()},
      {"post-paid in debt", -5.00, 0, 0.50, {}, kWorkstationPC, true, Money::FromCents(-550)},
      {"free of charge", 0, 5, 0.50, {}, kWorkstationPC, true, Money()},
      {"flat period", 3.00, 3, 0.50, {}, kWorkstationPC, true, Money::FromCents(300)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string login = "c" + std::to_string(++n);
    const int32_t plan = AddPlan(1.0, c.fee, c.steps);
    const int32_t id = AddUser(login, [&](TDbRecord& u) {
      u.Set("Balance", c.balance);
      u.Set("NavigationMode", c.mode);
      u.Set("IDWeeklyRatePlan", plan);
      u.Set("FlatStartingDate", TDbValue::FromDateTime(Date() - 1));
      u.Set("FlatEndDate", TDbValue::FromDateTime(Date() + 1));
    });
    TLoginRequest r = AtWorkstation(login, AddWorkstation("PC-" + login, c.workstationType));
    std::string reply;
    const int index = Login(r, reply);
    EXPECT_EQ(index >= 0, c.opens) << reply;
    EXPECT_EQ(Balance(id), c.after);
    if (index >= 0) {
      const TConnectedUser& s = ConnectionManager->Session(index);
      EXPECT_EQ(s.Balance - s.Cost, c.after) << "the session's cost is what was charged";
      EXPECT_TRUE(reply.ends_with("\r\n\r\nIDSession=" + std::to_string(s.IDSession))) << reply;
    }
  }
}

TEST_P(CustomerLoginTest, AFailurePartWayLeavesNothingOpenAndNothingCharged) {
  const int32_t plan = AddPlan(1.0, 0.50, {});
  const int32_t id = AddUser("ada", [&](TDbRecord& u) { u.Set("IDWeeklyRatePlan", plan); });
  const int32_t ws = AddWorkstation("PC1");
  // Every statement of the opening in turn.
  for (const char* failing :
       {"Logged=", "OpenedSession", "UserRegistryKeys", "UPDATE Workstations", "ROUND(Balance-"}) {
    SCOPED_TRACE(failing);
    auto scripted = std::make_unique<test::ScriptedConnection>(Db().ReleaseConnection());
    test::ScriptedConnection* s = scripted.get();
    s->failOn = failing;
    Db().AdoptConnection(std::move(scripted));
    TLoginRequest r = AtWorkstation("ada", ws);
    std::string reply;
    const int index = Login(r, reply);
    Db().AdoptConnection(s->Release());
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(reply.ends_with("\r\nErrorMsg=Error in user login ")) << reply;
    EXPECT_EQ(ConnectionManager->Count(), 0);
    EXPECT_EQ(OpenSessions(), 0);
    EXPECT_EQ(Scalar("Select Count(*) From Sessions").AsInteger(), 0);
    EXPECT_FALSE(Logged(id));
    EXPECT_EQ(Balance(id), Money::FromCents(1000));
    EXPECT_EQ(Flags(ws), kFlagOnline);
  }
  TLoginRequest r = AtWorkstation("ada", ws);
  std::string reply;
  ASSERT_GE(Login(r, reply), 0) << reply;
  EXPECT_TRUE(Logged(id));
  EXPECT_EQ(Balance(id), Money::FromCents(950));
  EXPECT_EQ(Flags(ws), kFlagOnline | kFlagSessionOpen);
  EXPECT_EQ(OpenSessions(), 1);
  EXPECT_NE(Log().find("Error in user login ! "), std::string::npos);
}

// Another server sharing the database opens the customer's session between our checks
// and our opening: the mark decides, and we give way.
TEST_P(CustomerLoginTest, TheLoggedInMarkDecidesARaceWithAnotherServer) {
  const int32_t id = AddUser("ada");
  auto scripted = std::make_unique<test::ScriptedConnection>(Db().ReleaseConnection());
  test::ScriptedConnection* s = scripted.get();
  auto other = OtherConnection();
  // After the checks saw the mark clear (the group is read last), before the opening.
  s->before = "From Groups Where";
  s->hook = [&] { other->Execute("UPDATE Users Set Logged=1 Where IDUser=" + std::to_string(id)); };
  Db().AdoptConnection(std::move(scripted));
  TLoginRequest r = AtWorkstation("ada", AddWorkstation("PC1"));
  std::string reply;
  const int index = Login(r, reply);
  Db().AdoptConnection(s->Release());
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(reply.ends_with("ErrorMsg=" + T(150, kCustomerLanguage))) << reply;
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(Balance(id), Money::FromCents(1000));
}

TEST_P(CustomerLoginTest, TwoLoginsOfOneCustomerRacingOpenOneSession) {
  const int32_t id = AddUser("ada");
  const int32_t a = AddWorkstation("PC1"), b = AddWorkstation("PC2");
  std::vector<std::string> replies(2);
  std::vector<int> results(2);
  auto run = [&](int k, int32_t ws) {
    ServerLockGuard lock(ServerLock());
    TLoginRequest r = AtWorkstation("ada", ws);
    results[k] = Login(r, replies[k]);
  };
  std::thread t1(run, 0, a), t2(run, 1, b);
  t1.join();
  t2.join();
  EXPECT_EQ((results[0] >= 0) + (results[1] >= 0), 1) << replies[0] << "\n" << replies[1];
  const std::string& loser = results[0] >= 0 ? replies[1] : replies[0];
  EXPECT_TRUE(loser.ends_with("ErrorMsg=" + T(150, kCustomerLanguage))) << loser;
  EXPECT_EQ(ConnectionManager->Count(), 1);
  EXPECT_EQ(OpenSessions(), 1);
  EXPECT_TRUE(Logged(id));
}

// The roads that name a customer by id alone open a session only when the caller vouches
// for them; the smart card only at a workstation that announced itself.
TEST_P(CustomerLoginTest, TheRoadsByIdAreOpenOnlyToWhomTheyBelong) {
  ServerLockGuard lock(ServerLock());  // the sessions' manager is used as the engines use it
  const int32_t account = AddUser("ada");
  const int32_t temporary = AddUser("", [](TDbRecord& u) { u.Set("UserType", 2); });
  const int32_t kiosk = AddUser("", [](TDbRecord& u) {
    u.Set("UserType", 3);
    u.Set("NavigationMode", 5);
  });
  struct Case {
    const char* what;
    int32_t idUser;
    int32_t userType;
    bool trusted;
    bool announced;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"an account by id as a console user", account, 2, false, true, false},
      {"an account by id as a kiosk user", account, 3, false, true, false},
      {"an account by id as a console user, even vouched for", account, 2, true, true, false},
      {"a console user without the console's order", temporary, 2, false, true, false},
      {"a kiosk user outside its kiosk", kiosk, 3, false, true, false},
      {"the smart card at an unannounced connection", account, 0, false, false, false},
      {"a console user with the console's order", temporary, 2, true, true, true},
      {"a kiosk user at its kiosk", kiosk, 3, true, true, true},
      {"the smart card at its workstation", account, 0, false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLoginRequest r = AtWorkstation("", AddWorkstation("W" + std::to_string(++n)));
    r.IDUser = c.idUser;
    r.UserType = c.userType;
    r.Name = "Ada";
    r.LastName = "Lovelace";
    r.Password.clear();
    r.TrustedById = c.trusted;
    r.AnnouncedWorkstation = c.announced;
    std::string reply;
    const int index = Login(r, reply);
    EXPECT_EQ(index >= 0, c.opens) << reply;
    if (!c.opens) {
      EXPECT_EQ(reply, "ErrorMsg=" + T(37, kCurrentLanguage));
    }
    std::string text;
    if (index >= 0) {
      ASSERT_TRUE(ConnectionManager->DoLogout(index, true, false, text));
    }
  }
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_P(CustomerLoginTest, FailedLoginsAreThrottledPerWorkstationAndLoggedOncePerBurst) {
  AddUser("ada");
  const int32_t ws = AddWorkstation("PC1");
  ConnectionManager->Throttle().SetSettings({3, 100, 300, 60});
  std::string reply;
  for (int i = 0; i < 5; ++i) {
    TLoginRequest r = AtWorkstation("guess" + std::to_string(i), ws, "nope");
    EXPECT_EQ(Login(r, reply), -1);
  }
  // The right password is refused like a wrong one while the workstation is blocked.
  TLoginRequest right = AtWorkstation("ada", ws);
  EXPECT_EQ(Login(right, reply), -1);
  EXPECT_EQ(reply, "ErrorMsg=" + T(149, kCurrentLanguage));
  size_t lines = 0;
  for (size_t p = Log().find("Failed logins: workstation"); p != std::string::npos;
       p = Log().find("Failed logins: workstation", p + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  clock_.AddSeconds(61);
  TLoginRequest later = AtWorkstation("ada", ws);
  EXPECT_GE(Login(later, reply), 0) << reply;
}

TEST_P(CustomerLoginTest, StrangersFailingHerLoginDoNotLockTheCustomerOut) {
  ServerLockGuard lock(ServerLock());  // the sessions' manager is used as the engines use it
  AddUser("ada");
  const int32_t ws = AddWorkstation("PC1");
  std::string reply;
  // Strangers at twelve other hosts try her name, ten times each.
  for (int host = 0; host < 12; ++host) {
    for (int i = 0; i < 10; ++i) {
      TLoginRequest r = AtWorkstation("ada", ws, "guess" + std::to_string(i));
      r.PeerAddress = "10.0.1." + std::to_string(host);
      EXPECT_EQ(Login(r, reply), -1);
      EXPECT_EQ(reply, "ErrorMsg=" + T(149, kCurrentLanguage));
    }
  }
  // A stranger is refused even with her password now; she logs in from her own host.
  TLoginRequest stranger = AtWorkstation("ada", ws);
  stranger.PeerAddress = "10.0.1.4";
  EXPECT_EQ(Login(stranger, reply), -1);
  TLoginRequest own = AtWorkstation("ada", ws);
  own.PeerAddress = "10.0.0.5";
  const int index = Login(own, reply);
  EXPECT_GE(index, 0) << reply;
  std::string text;
  if (index >= 0) {
    ASSERT_TRUE(ConnectionManager->DoLogout(index, true, false, text));
  }
  // One line when a block starts, not one per try.
  EXPECT_LT(Log().size(), 4000u) << Log();
}

TEST_P(CustomerLoginTest, NoStoredValueAddsALineToTheProfile) {
  AddUser("ada", [](TDbRecord& u) {
    u.Set("Name", "Eve\r\nEnableHD=TRUE");
    u.Set("City", "Rome\nMustAcceptTermsOfUse=FALSE");
  });
  TLoginRequest r = AtWorkstation("ada", AddWorkstation("PC1"));
  std::string reply;
  ASSERT_GE(Login(r, reply), 0) << reply;
  int hd = 0, terms = 0;
  for (std::string_view line : ascii::SplitLines(reply)) {
    if (line.starts_with("EnableHD=")) {
      ++hd;
      EXPECT_EQ(line, "EnableHD=False");
    }
    if (line.starts_with("MustAcceptTermsOfUse=")) ++terms;
  }
  EXPECT_EQ(hd, 1);
  EXPECT_EQ(terms, 1);
  EXPECT_NE(reply.find("Name=EveEnableHD=TRUE\r\n"), std::string::npos);
}

TEST_P(CustomerLoginTest, AHotspotDeviceGetsAWorkstationRowAndItsHostOctet) {
  ServerLockGuard lock(ServerLock());  // the sessions' manager is used as the engines use it
  AddUser("ada");
  TLoginRequest r = Hotspot("ada", "192.168.5.23");
  std::string reply;
  const int index = Login(r, reply);
  ASSERT_GE(index, 0) << reply;
  const TConnectedUser& s = ConnectionManager->Session(index);
  const int32_t idWorkstation = s.IDWorkstation;
  EXPECT_EQ(s.HostOctet, 23);
  EXPECT_EQ(ConnectionManager->IndexOfHostOctet(23), index);
  EXPECT_EQ(ConnectionManager->IndexOfIP("192.168.5.23"), index);
  EXPECT_EQ(Flags(s.IDWorkstation), kFlagSessionOpen);
  EXPECT_EQ(Scalar("Select IDWorkstationType From Workstations Where IDWorkstation=" +
                   std::to_string(s.IDWorkstation))
                .AsInteger(),
            kWorkstationPC);
  std::string text;
  ASSERT_TRUE(ConnectionManager->DoLogout(index, true, false, text));
  EXPECT_TRUE(Scalar("Select IDWorkstation From Workstations Where IDWorkstation=" +
                     std::to_string(idWorkstation))
                  .IsNull())
      << "a hotspot device's row goes with its session";
}

TEST_P(CustomerLoginTest, ALoginTakesTheDevicesOffTheAutomaticLoginRefusals) {
  AddUser("ada", [](TDbRecord& u) { u.Set("MACAddress", "00-1A-2B-3C-4D-5E"); });
  AddUser("bob");
  TAutoMACDisabledUsers& list = ConnectionManager->AutoMACDisabled();
  list.Add("00:1a:2b:3c:4d:5e");  // ada's stored device
  list.Add("00-1A-2B-3C-4D-60");  // the device bob logs in from
  list.Add("00-1A-2B-3C-4D-61");  // nobody's
  TLoginRequest ada = Hotspot("ada", "192.168.5.23");
  std::string reply;
  ASSERT_GE(Login(ada, reply), 0) << reply;
  EXPECT_FALSE(list.Contains("00-1A-2B-3C-4D-5E"));
  EXPECT_EQ(list.Count(), 2u);
  TLoginRequest bob = Hotspot("bob", "192.168.5.24");
  bob.MAC = "00-1A-2B-3C-4D-60";
  ASSERT_GE(Login(bob, reply), 0) << reply;
  EXPECT_FALSE(list.Contains("00-1A-2B-3C-4D-60"));
  EXPECT_TRUE(list.Contains("00-1A-2B-3C-4D-61"));
  // A refused login leaves the list as it was.
  TLoginRequest nobody = Hotspot("carol", "192.168.5.25");
  nobody.MAC = "00-1A-2B-3C-4D-61";
  EXPECT_LT(Login(nobody, reply), 0);
  EXPECT_TRUE(list.Contains("00-1A-2B-3C-4D-61"));
}

TEST_P(CustomerLoginTest, LogoutClosesTheRowAndReleasesTheWorkstation) {
  ServerLockGuard lock(ServerLock());  // the sessions' manager is used as the engines use it
  const int32_t plan = AddPlan(1.0, 0.50, {});
  const int32_t id = AddUser("ada", [&](TDbRecord& u) { u.Set("IDWeeklyRatePlan", plan); });
  const int32_t ws = AddWorkstation("PC1");
  TLoginRequest r = AtWorkstation("ada", ws);
  std::string reply;
  ASSERT_GE(Login(r, reply), 0) << reply;
  ASSERT_TRUE(ConnectionManager->LogoutFromWorkstation(id, reply));
  EXPECT_NE(reply.find("PostLogoutInfo="), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\r\nInfoFlags=1")) << reply;
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_FALSE(Logged(id));
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(Scalar("Select Cost From Sessions").AsMoney(), Money::FromCents(50));
  EXPECT_FALSE(Scalar("Select EndDate From Sessions").IsNull());
  EXPECT_EQ(Flags(ws), kFlagOnline);
  EXPECT_FALSE(ConnectionManager->LogoutFromWorkstation(id, reply));
  EXPECT_EQ(reply, "ErrorMsg=" + T(250, kCurrentLanguage) + " !");
}

// A login, its reply, the charging pass, a status request and the logout, for an account at
// a workstation, a device at the hotspot and a ticket: every statement goes bound, and
// what the customer typed never appears in a statement's text.
TEST_P(CustomerLoginTest, TheHotPathsBindEveryCustomerValue) {
  ServerLockGuard lock(ServerLock());  // the sessions' manager is used as the engines use it
  const std::string login = "o'Brien;--", ticket = "T'k;--";
  const int32_t plan = AddPlan(3.0, 0.50, {});
  auto named = [&](TDbRecord& u) {
    u.Set("IDWeeklyRatePlan", plan);
    u.Set("IDWIFIWeeklyRatePlan", plan);
    u.Set("Name", "Ma'ry");
    u.Set("LastName", "Sm\\ith%_");
  };
  const int32_t account = AddUser(login, named);
  const int32_t device = AddUser("hot'spot", named);
  const int32_t card = AddUser(ticket, [&](TDbRecord& u) {
    named(u);
    u.Set("UserType", 1);
  });
  const int32_t ws = AddWorkstation("PC1");
  test::ScopedRecording rec(Db());
  std::string reply;
  TLoginRequest atDesk = AtWorkstation(login, ws, "secret");
  ASSERT_GE(Login(atDesk, reply), 0) << reply;
  TLoginRequest hotspot = Hotspot("hot'spot", "192.168.5.23");
  hotspot.MAC = "aa:bb:cc:00:11:22";
  ASSERT_GE(Login(hotspot, reply), 0) << reply;
  TLoginRequest byTicket = AtWorkstation(ticket, AddWorkstation("PC2"));
  byTicket.UserType = 1;
  ASSERT_GE(Login(byTicket, reply), 0) << reply;
  clock_.AddSeconds(600);
  ConnectionManager->EffettuaAddebiti();
  ConnectionManager->GetUserStatus(account, reply);
  for (int32_t id : {account, device, card}) {
    ASSERT_TRUE(ConnectionManager->LogoutFromWorkstation(id, reply)) << reply;
  }
  for (const char* typed : {"Brien", "T'k", "T''k", "hot'spot", "hot''spot", "Ma'ry", "Ma''ry",
                            "Sm\\ith", "192.168.5.23", "aa:bb:cc"})
    EXPECT_EQ(rec->TextsContaining(typed), std::vector<std::string>{}) << typed;
  EXPECT_EQ(rec->UnboundTexts(), std::vector<std::string>{});
  EXPECT_FALSE(rec->BoundValuesContaining(login).empty());
  EXPECT_FALSE(rec->BoundValuesContaining(ticket).empty());
  EXPECT_FALSE(rec->BoundValuesContaining("192.168.5.23").empty());
  // The values came through whole: ten minutes at 3.00 an hour after 0.50 at the start.
  EXPECT_EQ(Balance(account), Money::FromCents(900));
  EXPECT_FALSE(Logged(account));
  EXPECT_EQ(OpenSessions(), 0);
}

TEST(UserDriveFolderName, StaysOneFolderBelowItsBase) {
  struct Case {
    std::string name, lastName, expected;
  };
  for (const Case& c : std::vector<Case>{{"Ada", "Lovelace", "Ada Lovelace ID7"},
                                         {"..", "../../etc", "etc ID7"},
                                         {"A\\b", "c/d:e", "Ab cde ID7"},
                                         {"x\r\n", "\x01y", "x y ID7"},
                                         {"", "", "ID7"}})
    EXPECT_EQ(UserDriveFolderName(c.name, c.lastName, 7), c.expected) << c.name << c.lastName;
}

QW_DATABASE_TEST_P(CustomerLoginTest);

}  // namespace
}  // namespace qw
