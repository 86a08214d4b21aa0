// The close of a session on both database kinds: the final charge by mode, rows that are
// gone, the navigation log in pieces, tickets used up, the logout of all sessions at stop,
// the idle check, the automatic login by MAC and recharges reaching an open session.
#include "CommonQuaywise/ServerLock.h"
#include "datastore/GestoreCassa.h"
#include "sessions/EngineServices.h"
#include "sessions/SessionClose.h"

#include "LoginSupport.h"

namespace qw {
namespace {

using test::LoginTest;

class SessionCloseTest : public LoginTest {
 protected:
  int32_t Customer(const std::string& login, int mode, double balance, const Edit& more = {}) {
    return AddUser(login, [&](TDbRecord& u) {
      u.Set("NavigationMode", mode);
      u.Set("Balance", balance);
      if (more) more(u);
    });
  }
  int LogIn(const std::string& login, int32_t workstation) {
    TLoginRequest r = AtWorkstation(login, workstation);
    std::string reply;
    const int index = Login(r, reply);
    EXPECT_GE(index, 0) << reply;
    return index;
  }
  int LogInHotspot(const std::string& login, const std::string& ip) {
    TLoginRequest r;
    r.Login = login;
    r.Password = ComputePasswordMD5("secret");
    r.Kind = kConnectionHotspotLan;
    r.IP = ip;
    std::string reply;
    const int index = Login(r, reply);
    EXPECT_GE(index, 0) << reply;
    return index;
  }
  bool Close(int index, bool exhausted = false) {
    std::string text;
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->DoLogout(index, true, exhausted, text);
  }
  TDbValue SessionField(int32_t idUser, const std::string& field) {
    return Scalar("Select " + field + " From Sessions Where IDUser=" + std::to_string(idUser));
  }
};

// Without bands the close charges the hourly price since the last charge, once, and the
// row's cost is the session's whole cost.
TEST_P(SessionCloseTest, TheFinalChargeIsProRataAndCountedOnce) {
  plan_ = AddPlan(6.0, 0, {});
  const int32_t id = Customer("ada", 1, 10.0);
  const int i = LogIn("ada", AddWorkstation("PC1"));
  clock_.AddSeconds(120);
  ConnectionManager->EffettuaAddebiti();  // 0.20
  clock_.AddSeconds(60);
  ASSERT_TRUE(Close(i));  // 0.10
  EXPECT_EQ(Balance(id), Money::FromCents(970));
  EXPECT_EQ(SessionField(id, "Cost").AsMoney(), Money::FromCents(30));
  EXPECT_FALSE(Logged(id));
  EXPECT_EQ(OpenSessions(), 0);
}

// The remainders of the allowance modes: under 3 KB and at most 4 ms count as nothing.
TEST_P(SessionCloseTest, TrafficAndTimeRemaindersAreWrittenBack) {
  for (auto [usedKB, left] : {std::pair<int64_t, int64_t>{4998, 0}, {4997, 3}, {1000, 4000}}) {
    SCOPED_TRACE(usedKB);
    Db().ExecSQL("Delete From Users");
    const int32_t id = Customer("ada", 2, 0.0, [](TDbRecord& u) { u.Set("AvailableKB", 5000); });
    const int i = LogInHotspot("ada", "192.168.5.20");
    ConnectionManager->Session(i).TrafficoGeneratoByte = usedKB * 1024;
    ASSERT_TRUE(Close(i));
    EXPECT_EQ(
        Scalar("Select AvailableKB From Users Where IDUser=" + std::to_string(id)).AsInteger(),
        left);
  }
  Db().ExecSQL("Delete From Users");
  const int32_t id = Customer("bob", 4, 0.0, [](TDbRecord& u) {
    u.Set("AvailableTime", TDbValue::FromDateTime(1.0 / 24));  // an hour
  });
  const int i = LogIn("bob", AddWorkstation("PC2"));
  clock_.AddSeconds(20 * 60);
  ASSERT_TRUE(Close(i));
  const TDateTime left =
      Scalar("Select AvailableTime From Users Where IDUser=" + std::to_string(id)).AsDateTime();
  EXPECT_NEAR(left * kSecondsPerDay, 40 * 60, 1.0);
}

// A session whose customer or workstation row was deleted meanwhile is still closed: its
// row is ended and the workstation (when there is one) released.
TEST_P(SessionCloseTest, ASessionWhoseRowsAreGoneCanStillBeClosed) {
  const int32_t ada = Customer("ada", 0, 5.0);
  const int32_t pc1 = AddWorkstation("PC1");
  LogIn("ada", pc1);
  Db().ExecSQL("Delete From Users Where IDUser=" + std::to_string(ada));
  const int32_t bob = Customer("bob", 0, 5.0);
  const int32_t pc2 = AddWorkstation("PC2");
  LogIn("bob", pc2);
  Db().ExecSQL("Delete From Workstations Where IDWorkstation=" + std::to_string(pc2));
  std::string text;
  ConnectionManager->LogoutUser(ada, "", text);
  ConnectionManager->LogoutUser(bob, "", text);
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(Flags(pc1) & kFlagSessionOpen, 0);
  EXPECT_FALSE(Logged(bob));
}

// A log of 120000 characters goes in three statements of 50000, 50000 and 20000, and
// reads back whole on either database; with the log setting off it reads "Log disabled".
TEST_P(SessionCloseTest, TheNavigationLogIsWrittenInPiecesAndReadsBackWhole) {
  std::string log;
  for (int n = 0; log.size() < 120000; ++n) log += "line " + std::to_string(n) + " 'x'\r\n";
  log.resize(120000);
  const auto pieces = TSessionClose::LogPieces(log, 50000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].size(), 20000u);
  // A two-byte character across the cut stays whole.
  const auto utf8 = TSessionClose::LogPieces(std::string(4, 'a') + "\xC3\xA9" + "b", 5);
  EXPECT_EQ(utf8, (std::vector<std::string>{"aaaa",
                                            "\xC3\xA9"
                                            "b"}));

  ServerConfig->LogURL = true;
  const int32_t id = Customer("ada", 0, 5.0);
  const int i = LogIn("ada", AddWorkstation("PC1"));
  ConnectionManager->Session(i).LogData = log;
  ASSERT_TRUE(Close(i));
  EXPECT_EQ(SessionField(id, "Log").AsString(), log);

  ServerConfig->LogURL = false;
  Db().ExecSQL("Delete From Sessions");
  const int j = LogIn("ada", AddWorkstation("PC2"));
  ConnectionManager->Session(j).LogData = log;
  ASSERT_TRUE(Close(j));
  EXPECT_EQ(SessionField(id, "Log").AsString(), "Log disabled");
}

// A prepaid ticket left at or below the threshold goes with its sessions; above it, or
// with the threshold off and more than 0.0001 left, it stays.
TEST_P(SessionCloseTest, AUsedUpTicketIsDeletedAtLogout) {
  struct Case {
    double balance;
    bool clearBelow;
    bool deleted;
  };
  for (const Case& c : {Case{0.05, true, true}, Case{0.05, false, false}, Case{0.0001, false, true},
                        Case{0.5, true, false}}) {
    SCOPED_TRACE(c.balance);
    ServerConfig->ClearBelowThreshold = c.clearBelow;
    ServerConfig->ThresholdCredit = Money::FromCents(10);
    const int32_t id = Customer("T1", 1, 5.0, [](TDbRecord& u) { u.Set("UserType", 1); });
    TLoginRequest r = AtWorkstation("T1", AddWorkstation("PCT"));
    r.UserType = 1;
    std::string reply;
    const int i = Login(r, reply);
    ASSERT_GE(i, 0) << reply;
    // Spent meanwhile; no final charge, so the balance left decides.
    Db().ExecSQL("UPDATE Users Set Balance=" + Money::FromDouble(c.balance).ToFixed4() +
                 " Where IDUser=" + std::to_string(id));
    ConnectionManager->Session(i).RechargeMode = true;
    ASSERT_TRUE(Close(i));
    const bool gone =
        Scalar("Select Count(*) From Users Where IDUser=" + std::to_string(id)).AsInteger() == 0;
    EXPECT_EQ(gone, c.deleted);
    if (!gone) {
      EXPECT_FALSE(Logged(id));
    }
    Db().ExecSQL("Delete From Users");
    Db().ExecSQL("Delete From Sessions");
  }
}

// At stop every session is closed, the ones after a failing one too.
TEST_P(SessionCloseTest, LogoutAllGoesOnPastASessionThatFails) {
  for (const char* login : {"a1", "a2", "a3"}) {
    Customer(login, 0, 5.0);
    LogIn(login, AddWorkstation(std::string("PC-") + login));
  }
  const int32_t failing = ConnectionManager->Session(1).IDSession;
  auto scripted = std::make_unique<test::ScriptedConnection>(Db().ReleaseConnection());
  test::ScriptedConnection* s = scripted.get();
  s->failOn = "Where IDSession=";
  s->failWith = {failing};
  Db().AdoptConnection(std::move(scripted));
  ConnectionManager->LogoutAll();
  Db().AdoptConnection(s->Release());
  ASSERT_EQ(ConnectionManager->Count(), 1);
  EXPECT_EQ(ConnectionManager->Session(0).IDSession, failing);
  EXPECT_EQ(OpenSessions(), 1);
  EXPECT_TRUE(Logged(ConnectionManager->Session(0).IDUser));  // its close was undone whole
}

// A close that fails is undone whole: the next one charges from the last stored charge,
// not from the failed try.
TEST_P(SessionCloseTest, AFailedCloseLeavesTheNextChargeWhole) {
  plan_ = AddPlan(6.0, 0, {});
  const int32_t id = Customer("pp", 0, 5.0);
  const int i = LogIn("pp", AddWorkstation("PC-PP"));
  const int32_t idSession = ConnectionManager->Session(i).IDSession;
  clock_.AddSeconds(60);
  auto scripted = std::make_unique<test::ScriptedConnection>(Db().ReleaseConnection());
  test::ScriptedConnection* failing = scripted.get();
  failing->failOn = "Where IDSession=";
  failing->failWith = {idSession};
  Db().AdoptConnection(std::move(scripted));
  EXPECT_FALSE(Close(i));
  Db().AdoptConnection(failing->Release());
  EXPECT_EQ(Balance(id), Money::FromCents(500));
  clock_.AddSeconds(60);
  ASSERT_TRUE(Close(i));  // two minutes at 6.00 an hour
  EXPECT_EQ(Balance(id), Money::FromCents(480));
  EXPECT_EQ(SessionField(id, "Cost").AsMoney(), Money::FromCents(20));
}

// A ticket that logs out on a phone is neither charged nor deleted, however little it has.
TEST_P(SessionCloseTest, ATicketLoggedOutOnAPhoneIsKept) {
  ServerConfig->ClearBelowThreshold = true;
  ServerConfig->ThresholdCredit = Money::FromCents(10);
  plan_ = AddPlan(6.0, 0, {});
  const int32_t id = Customer("TP", 1, 0.05, [](TDbRecord& u) { u.Set("UserType", 1); });
  TLoginRequest r = AtWorkstation("TP", AddWorkstation("PHONE1", kWorkstationPhone));
  r.UserType = 1;
  std::string reply;
  const int i = Login(r, reply);
  ASSERT_GE(i, 0) << reply;
  clock_.AddSeconds(60);
  ASSERT_TRUE(Close(i));
  EXPECT_EQ(Scalar("Select Count(*) From Users Where IDUser=" + std::to_string(id)).AsInteger(), 1);
  EXPECT_EQ(Balance(id), Money::FromCents(5));
  EXPECT_FALSE(Logged(id));
  EXPECT_EQ(OpenSessions(), 0);
}

// Idle limits in whole minutes: hotspot DisconnectMinutes, remote location 6, wired 4;
// a kiosk PC and a session with a call running are never ended by it.
TEST_P(SessionCloseTest, TheIdleCheckEndsSessionsNotSeenForTheirLimit) {
  ServerConfig->DisconnectMinutes = 75;  // an hour and more counts as such
  Customer("wired", 0, 5.0);
  Customer("kiosk", 0, 5.0);
  Customer("call", 0, 5.0);
  Customer("hot", 0, 5.0);
  LogIn("wired", AddWorkstation("PC1"));
  LogIn("kiosk", AddWorkstation("K1", kWorkstationKiosk));
  const int call = LogIn("call", AddWorkstation("PC3"));
  ConnectionManager->Session(call).VoIP.TelefonataInCorso = true;
  LogInHotspot("hot", "192.168.5.30");
  auto open = [] {
    std::set<std::string> logins;
    for (int i = 0; i < ConnectionManager->Count(); ++i)
      logins.insert(ConnectionManager->Session(i).Login);
    return logins;
  };
  clock_.AddSeconds(3 * 60 + 59);
  ConnectionManager->CheckStillConnected();
  EXPECT_EQ(open(), (std::set<std::string>{"wired", "kiosk", "call", "hot"}));
  clock_.AddSeconds(1);
  ConnectionManager->CheckStillConnected();
  EXPECT_EQ(open(), (std::set<std::string>{"kiosk", "call", "hot"}));
  clock_.AddSeconds(70 * 60);
  ConnectionManager->CheckStillConnected();
  EXPECT_EQ(open(), (std::set<std::string>{"kiosk", "call", "hot"}));
  clock_.AddSeconds(60);
  ConnectionManager->CheckStillConnected();
  EXPECT_EQ(open(), (std::set<std::string>{"kiosk", "call"}));
  ConnectionManager->Suspended = true;
  for (int i = 0; i < ConnectionManager->Count(); ++i)
    ConnectionManager->Session(i).IDWorkstationType = kWorkstationPC;
  ConnectionManager->Session(0).VoIP.TelefonataInCorso = false;
  ConnectionManager->Session(1).VoIP.TelefonataInCorso = false;
  ConnectionManager->CheckStillConnected();
  EXPECT_EQ(ConnectionManager->Count(), 2);  // nothing while suspended
}

// The MAC is searched with hyphens in upper case, compared whole; the group decides.
TEST_P(SessionCloseTest, AutomaticLoginByMac) {
  const int32_t byMac = AddGroup([](TDbRecord& g) { SetFieldBool(g, "UseMACCADDRESAuth", true); });
  const int32_t again = AddGroup([](TDbRecord& g) {
    SetFieldBool(g, "UseMACCADDRESAuth", false);
    SetFieldBool(g, "AutoReconection", true);
    g.Set("AutoReconectionLimit", 10);
  });
  Customer("mac", 0, 1.0, [&](TDbRecord& u) {
    u.Set("IDGroup", byMac);
    u.Set("MACAddress", "00-1A-2B-3C-4D-5E");
  });
  const int32_t back = Customer("back", 0, 1.0, [&](TDbRecord& u) {
    u.Set("IDGroup", again);
    u.Set("MACAddress", "00-1A-2B-3C-4D-5F");
  });
  std::string login, password;
  EXPECT_TRUE(ConnectionManager->CheckAutoMACLogin(" 00:1a:2b:3c:4d:5e ", login, password));
  EXPECT_EQ(login, "mac");
  EXPECT_FALSE(ConnectionManager->CheckAutoMACLogin("00-1A-2B-3C-4D-5%", login, password));
  TDbRecord last;
  last.Set("IDUser", back);
  last.Set("StartDate", TDbValue::FromDateTime(clock_.Now() - 1.0 / 24));
  last.Set("EndDate", TDbValue::FromDateTime(clock_.Now() - 9.0 / 1440));
  Insert("Sessions", last);
  EXPECT_TRUE(ConnectionManager->CheckAutoMACLogin("00:1a:2b:3c:4d:5f", login, password));
  clock_.AddSeconds(2 * 60);
  EXPECT_FALSE(ConnectionManager->CheckAutoMACLogin("00:1a:2b:3c:4d:5f", login, password));
}

// Coins inserted at the workstation during a credit session are booked in the till at
// the close; a session in recharge mode books nothing.
TEST_P(SessionCloseTest, CoinsInsertedGoToTheTillAtTheClose) {
  GestoreCassa.Set(std::make_unique<TGestoreCassa>());
  const int32_t id = Customer("ada", 1, 5.0);
  int i = LogIn("ada", AddWorkstation("PC1"));
  ConnectionManager->Session(i).CoinAmount = Money::FromCents(150);
  ASSERT_TRUE(Close(i));
  i = LogIn("ada", AddWorkstation("PC2"));
  ConnectionManager->Session(i).CoinAmount = Money::FromCents(70);
  ConnectionManager->Session(i).RechargeMode = true;
  ASSERT_TRUE(Close(i));
  GestoreCassa.Reset();
  const std::string where =
      " From CheckoutOperations Where IDCheckoutOperationType=8 And IDUser=" + std::to_string(id);
  EXPECT_EQ(Scalar("Select Count(*)" + where).AsInteger(), 1);
  EXPECT_EQ(Scalar("Select CheckoutIN" + where).AsMoney(), Money::FromCents(150));
}

// A debit outside the pass that takes a prepaid credit below 0 ends the session; at 0, or
// for post-paid, or without the setting, it stays.
TEST_P(SessionCloseTest, ACreditBelowZeroAfterADebitOutsideThePassEndsTheSession) {
  struct Case {
    int mode;
    int64_t spentCents;
    bool setting;
    bool ends;
  };
  for (const Case& c : {Case{1, 101, true, true}, Case{1, 100, true, false},
                        Case{0, 150, true, false}, Case{1, 150, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.spentCents << " " << c.setting);
    ServerConfig->DisconnectionOnZeroCreditBalance = c.setting;
    const int32_t id = Customer("ada", c.mode, 1.0);
    const int i = LogIn("ada", AddWorkstation("PC1"));
    ConnectionManager->Session(i).DebitBalance(Money::FromCents(c.spentCents));  // pages
    {
      ServerLockGuard lock(ServerLock());
      ConnectionManager->LogoutIfCreditExhausted(id);
    }
    EXPECT_EQ(ConnectionManager->Count(), c.ends ? 0 : 1);
    EXPECT_EQ(Balance(id) + SessionField(id, "Cost").AsMoney(), Money::FromCents(100));
    if (!c.ends) {
      ASSERT_TRUE(Close(0));
    }
    Db().ExecSQL("Delete From Users");
    Db().ExecSQL("Delete From Sessions");
  }
}

// A recharge reaches the customer's open session: the credit it may still spend grows.
TEST_P(SessionCloseTest, ARechargeReachesTheOpenSession) {
  const int32_t id = Customer("ada", 1, 1.0);
  const int i = LogIn("ada", AddWorkstation("PC1"));
  const Money before = ConnectionManager->Session(i).GetResidualCredit();
  GestoreCassa.Set(std::make_unique<TGestoreCassa>());
  const bool recharged = RechargeUser(id, false, "", Money::FromCents(250));
  GestoreCassa.Reset();
  ASSERT_TRUE(recharged);
  EXPECT_EQ(ConnectionManager->Session(i).GetResidualCredit(), before + Money::FromCents(250));
  ASSERT_TRUE(Close(i));
  EXPECT_EQ(Balance(id) + SessionField(id, "Cost").AsMoney(), Money::FromCents(350));
}

QW_DATABASE_TEST_P(SessionCloseTest);

}  // namespace
}  // namespace qw
