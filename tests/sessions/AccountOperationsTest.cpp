// The manager's account operations on both database kinds: subscriptions per navigation
// mode, local users for outside RADIUS logins, credit added to open sessions of every kind,
// and navigation log text.
#include "CommonQuaywise/ServerLock.h"
#include "sessions/LocationsManager.h"

#include "LoginSupport.h"

namespace qw {
namespace {

using test::LoginTest;

class AccountOperationsTest : public LoginTest {
 protected:
  TDbValue UserField(int32_t id, const std::string& field) {
    return Scalar("Select " + field + " From Users Where IDUser=" + std::to_string(id));
  }
  int32_t AddRate(const char* table, const char* amountField, int amount, int duration) {
    TDbRecord r;
    r.Set("IDWeeklyRatePlan", plan_);
    r.Set("Description", "sub");
    r.Set(amountField, amount);
    if (duration >= 0) r.Set("Duration", duration);
    r.Set("Cost", 1.0);
    return Insert(table, r);
  }
  // An open session of the user, as the login leaves it.
  TConnectedUser& Open(int32_t idUser, int mode, int kind, const std::string& nas = "") {
    auto s = std::make_unique<TConnectedUser>();
    s->IDUser = idUser;
    s->NavigationMode = static_cast<uint8_t>(mode);
    s->ConncectionType = static_cast<uint8_t>(kind);
    s->NASIdentifier = nas;
    s->CreditoInEsaurimento = true;
    s->MACAddress = "00-11-22-33-44-" + std::to_string(10 + idUser);
    return ConnectionManager->Session(ConnectionManager->Add(std::move(s)));
  }
  int32_t AddSessionRow(int32_t idUser, const std::string& mac, const char* log) {
    TDbRecord r;
    r.Set("IDUser", idUser);
    r.Set("MacAddress", mac);
    r.Set("Log", log ? TDbValue(std::string(log)) : TDbValue());
    return Insert("Sessions", r);
  }
  std::string SessionLog(int32_t id) {
    TDbValue v = Scalar("Select Log From Sessions Where IDSession=" + std::to_string(id));
    return v.IsNull() ? "(null)" : v.AsString();
  }
};

TEST_P(AccountOperationsTest, EachModeGetsTheSubscriptionOfItsTable) {
  ServerLockGuard lock(ServerLock());
  const TDateTime today = Date();
  struct TCase {
    int mode;
    const char* table;
    const char* amountField;
    int amount;
    int duration;  // -1: the table has none
    int64_t kb;
    double minutes;
    int endDays;
    bool expires;
  } cases[] = {
      {2, "TrafficRates", "Mb", 5, 30, 5120, 0, 30, true},
      {2, "TrafficRates", "Mb", 1, 0, 1024, 0, 0, false},
      {4, "TimeRates", "Minutes", 90, 7, 0, 90, 7, true},
      {3, "FlatRates", "Days", 10, -1, 0, 0, 10, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.duration));
    const int32_t id = AddUser("u" + std::to_string(c.mode) + std::to_string(c.duration),
                               [&](TDbRecord& u) { u.Set("NavigationMode", c.mode); });
    const int32_t sub = AddRate(c.table, c.amountField, c.amount, c.duration);
    ConnectionManager->AssignSubscription(id, sub);
    EXPECT_EQ(UserField(id, "NavigationMode").AsInteger(), c.mode);
    EXPECT_NEAR(UserField(id, "FlatEndDate").AsDateTime(), today + c.endDays, 1e-6);
    EXPECT_NEAR(UserField(id, "FlatStartingDate").AsDateTime(), today, 1e-6);
    if (c.mode == 3) continue;
    EXPECT_EQ(UserField(id, "IDCurrentSubscription").AsInteger(), sub);
    EXPECT_EQ(UserField(id, "SubscriptionWithExpiration").AsBoolean(), c.expires);
    if (c.mode == 2) {
      EXPECT_EQ(UserField(id, "AvailableKB").AsInteger(), c.kb);
    } else {
      EXPECT_NEAR(UserField(id, "AvailableTime").AsDateTime() * 1440, c.minutes, 1e-3);
    }
  }
  // A prepaid customer keeps what he has; a missing subscription is an error.
  const int32_t prepaid = AddUser("prepaid");
  ConnectionManager->AssignSubscription(prepaid, AddRate("TrafficRates", "Mb", 5, 30));
  EXPECT_EQ(UserField(prepaid, "NavigationMode").AsInteger(), 1);
  EXPECT_EQ(UserField(prepaid, "AvailableKB").AsInteger(), 0);
  const int32_t traffic = AddUser("traffic", [](TDbRecord& u) { u.Set("NavigationMode", 2); });
  EXPECT_THROW(ConnectionManager->AssignSubscription(traffic, 9999), EDatabaseError);
}

TEST_P(AccountOperationsTest, AnOutsideRadiusLoginGetsOneLocalUser) {
  ServerLockGuard lock(ServerLock());
  TServerConfig& c = *ServerConfig;
  c.IDGroup = group_;
  c.IDWeeklyRatePlan = plan_;
  c.IDWIFIWeeklyRatePlan = plan_;
  c.WiredNavigationMode = 2;
  c.UseInitialSubscriptionWired = true;
  c.IDInitialSubscriptionWired = AddRate("TrafficRates", "Mb", 2, 10);
  ASSERT_TRUE(ConnectionManager->CreateRadiusUser("  mario ", "pa+ss"));
  auto q = Db().NewQuery("Select * From Users Where Login=?", {"mario"});
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Name").AsString(), "mario");
  EXPECT_EQ(q->FieldByName("MobilePhone").AsString(), "mario");
  EXPECT_EQ(q->FieldByName("LastName").AsString(), "BG");
  EXPECT_EQ(q->FieldByName("PasswordMD5").AsString(), ComputePasswordMD5("pa+ss"));
  EXPECT_EQ(q->FieldByName("IDGroup").AsInteger(), group_);
  EXPECT_EQ(q->FieldByName("NavigationMode").AsInteger(), 2);
  EXPECT_EQ(q->FieldByName("AvailableKB").AsInteger(), 2048);
  // The same login again is someone's already: no second row.
  EXPECT_FALSE(ConnectionManager->CreateRadiusUser("mario", "other"));
  EXPECT_EQ(Scalar("Select Count(*) From Users Where Login='mario'").AsInteger(), 1);
  // A subscription that is not there leaves no half-made user.
  c.IDInitialSubscriptionWired = 9999;
  EXPECT_FALSE(ConnectionManager->CreateRadiusUser("luigi", "x"));
  EXPECT_EQ(Scalar("Select Count(*) From Users Where Login='luigi'").AsInteger(), 0);
}

TEST_P(AccountOperationsTest, CreditReachesEverySessionAndOnlyCapableRoutersAreTold) {
  ServerLockGuard lock(ServerLock());
  Db().ExecSQL(
      "Insert Into Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
      "Hostname, DeviceType, Enabled, IP3) Values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {1, "coova", "nas-coova", false, false, "", 1, true, 60});
  Db().ExecSQL(
      "Insert Into Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
      "Hostname, DeviceType, Enabled, IP3) Values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {2, "plain", "nas-plain", false, false, "", 0, true, 61});
  LocationsManager.Set(std::make_unique<TLocationsManager>(
      &Db(), "192.168.1.1", [] { return std::string("203.0.113.7"); },
      [](const std::string&) { return std::string(); }));
  struct TCase {
    int mode;
    int kind;
    const char* nas;
    bool told;
  } cases[] = {
      {1, 0, "", false},          {0, 1, "", false},         {2, 3, "nas-coova", true},
      {4, 3, "nas-plain", false}, {1, 3, "nas-none", false}, {3, 2, "", false},
  };
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " kind " + std::to_string(c.kind));
    const int32_t id = AddUser("c" + std::to_string(++n));
    TConnectedUser& s = Open(id, c.mode, c.kind, c.nas);
    ConnectionManager->AddSessionCredit(id, false, 2.5);
    EXPECT_EQ(s.Balance, c.mode <= 1 ? Money::FromCents(250) : Money());
    EXPECT_EQ(s.AvailableKB, c.mode == 2 ? 3 : 0);  // 2.5 rounded
    EXPECT_DOUBLE_EQ(s.AvailableTime, c.mode == 4 ? 2.5 : 0);
    EXPECT_FALSE(s.CreditoInEsaurimento);
    EXPECT_EQ(s.LimitsChanged, c.told);
  }
  LocationsManager.Reset();
}

TEST_P(AccountOperationsTest, NavigationLogGoesToTheOpenSessionOrOneRow) {
  ServerLockGuard lock(ServerLock());
  const int32_t ada = AddUser("ada");
  TConnectedUser& open = Open(ada, 1, 1);
  ConnectionManager->AddLogData(ada, 0, "a##b");
  EXPECT_EQ(open.LogData, "a\r\nb");

  const int32_t bob = AddUser("bob");
  const int32_t row = AddSessionRow(bob, "AA-BB-CC-DD-EE-FF", nullptr);
  ConnectionManager->AddLogData(bob, row, "x'y##");
  ConnectionManager->AddLogData(bob, row, "z");
  EXPECT_EQ(SessionLog(row), "x'y\r\nz");

  // By MAC: the open session of the device, else only its latest row.
  ConnectionManager->AddLogDataByMacAddress(open.MACAddress, "m1");
  EXPECT_EQ(open.LogData, "a\r\nbm1");
  const int32_t older = AddSessionRow(bob, "AA-BB-CC-DD-EE-0F", "old");
  const int32_t latest = AddSessionRow(bob, "AA-BB-CC-DD-EE-0F", "new");
  const int32_t like = AddSessionRow(bob, "AA-BB-CC-DD-EE-0%", "other");
  ConnectionManager->AddLogDataByMacAddress("AA-BB-CC-DD-EE-0F", "##seen");
  EXPECT_EQ(SessionLog(older), "old");
  EXPECT_EQ(SessionLog(latest), "new\r\nseen");
  ConnectionManager->AddLogDataByMacAddress("AA-BB-CC-DD-EE-0_", "!");
  EXPECT_EQ(SessionLog(like), "other");
  EXPECT_EQ(SessionLog(latest), "new\r\nseen");
}

QW_DATABASE_TEST_P(AccountOperationsTest);

}  // namespace
}  // namespace qw
