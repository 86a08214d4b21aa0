// The charging pass and the session close on both database kinds, under a virtual clock:
// the books balance (start - debits = final balance = start - session costs) for every
// navigation mode, with and without bands, across midnight and suspensions; exhaustion at
// its edge; and what a crash leaves for the start-up clean-up.

#include "CommonQuaywise/ServerLock.h"
#include "datastore/StartupCleanup.h"
#include "sessions/ChargingPass.h"

#include "LoginSupport.h"

namespace qw {
namespace {

using test::LoginTest;

class ChargingTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pc_ = AddWorkstation("PC1");
    // Every debit of a balance, as the database was told it.
    auto scripted = std::make_unique<test::ScriptedConnection>(Db().ReleaseConnection());
    scripted_ = scripted.get();
    scripted_->observe = [this](const std::string& sql, const TDbParams& values) {
      const bool debit = sql.find("Balance=ROUND(Balance-?") != std::string::npos;
      const bool credit = sql.find("Balance=ROUND(Balance+?") != std::string::npos;
      if ((!debit && !credit) || values.empty()) return;
      const Money amount = values.front().AsMoney();
      debits_.push_back(debit ? amount : -amount);
    };
    Db().AdoptConnection(std::move(scripted));
  }
  void TearDown() override {
    if (scripted_) Db().AdoptConnection(scripted_->Release());
    LoginTest::TearDown();
  }

  Money SumOfDebits() const {
    Money sum;
    for (Money m : debits_) sum += m;
    return sum;
  }
  Money SessionCosts(int32_t idUser) {
    TDbValue v = Scalar("Select Sum(Cost) From Sessions Where IDUser=" + std::to_string(idUser));
    return v.IsNull() ? Money() : v.AsMoney();
  }
  int32_t Plan(double hourly, const std::vector<std::pair<int, double>>& steps = {}) {
    return AddPlan(hourly, 0, steps);
  }
  int32_t Customer(int mode, double balance, int32_t plan) {
    return AddUser("ada", [&](TDbRecord& u) {
      u.Set("NavigationMode", mode);
      u.Set("Balance", balance);
      u.Set("IDWeeklyRatePlan", plan);
      u.Set("AvailableKB", 5000);
      u.Set("AvailableTime",
            TDbValue::FromDateTime(2.0));  // two days: the day of sessions does not use it up
      u.Set("FlatStartingDate", TDbValue::FromDateTime(EncodeDateTime({2026, 1, 1, 0, 0, 0, 0})));
      u.Set("FlatEndDate", TDbValue::FromDateTime(EncodeDateTime({2026, 12, 31, 0, 0, 0, 0})));
    });
  }
  // Logs ada in at the PC (a traffic allowance from the hotspot, the only place it
  // holds); the session's index.
  int LogIn(bool hotspot = false) {
    TLoginRequest r = AtWorkstation("ada", pc_);
    if (hotspot) {
      r.Kind = kConnectionHotspotLan;
      r.IP = "192.168.5.20";
      r.WorkstationDS.reset();
      r.AnnouncedWorkstation = false;
    }
    std::string reply;
    const int index = Login(r, reply);
    EXPECT_GE(index, 0) << reply;
    return index;
  }
  // Passes every 120 s (plus a little drift) for that many passes.
  void Passes(int count, double seconds = 120.0) {
    for (int i = 0; i < count; ++i) {
      clock_.AddSeconds(seconds);
      ConnectionManager->EffettuaAddebiti();
    }
  }
  bool LogOut(int32_t idUser) {
    std::string reply;
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->LogoutFromWorkstation(idUser, reply);
  }

  int32_t pc_ = 0;
  test::ScriptedConnection* scripted_ = nullptr;
  std::vector<Money> debits_;
};

struct BooksCase {
  const char* name;
  int mode;
  double hourly;
  std::vector<std::pair<int, double>> steps;
  bool moneyCharged;
};

// Sessions of uneven lengths from the evening into the next day, with a suspension in
// the middle: every cent that left the balance is in a session row, and nothing else did.
TEST_P(ChargingTest, TheBooksBalanceOverADayForEveryModeWithAndWithoutBands) {
  const std::vector<BooksCase> cases = {
      {"post-paid", 0, 2.0, {}, true},
      {"prepaid", 1, 2.0, {}, true},
      {"post-paid with bands", 0, 1.5, {{30, 1.0}, {60, 0.5}, {120, 0.75}}, true},
      {"prepaid with bands", 1, 1.5, {{30, 1.0}, {60, 0.5}, {120, 0.75}}, true},
      {"traffic", 2, 2.0, {}, false},
      {"flat", 3, 2.0, {}, false},
      {"time", 4, 2.0, {}, false},
      {"free", 5, 2.0, {}, false},
  };
  for (const BooksCase& c : cases) {
    SCOPED_TRACE(c.name);
    Db().ExecSQL("Delete From Users");
    Db().ExecSQL("Delete From Sessions");
    debits_.clear();
    clock_.Set(EncodeDateTime({2026, 3, 14, 18, 0, 0, 0}));
    const Money start = Money::FromCents(50000);
    const int32_t id = Customer(c.mode, start.ToDouble(), Plan(c.hourly, c.steps));
    // Lengths in passes; the third session runs through midnight.
    for (int length : {3, 47, 200, 1, 90}) {
      ASSERT_GE(LogIn(c.mode == 2), 0);
      clock_.AddSeconds(7.3);
      Passes(length / 2, 119.7);
      ConnectionManager->Suspended = true;
      Passes(1);  // nothing happens: the next pass charges the time once
      ConnectionManager->Suspended = false;
      Passes(length - length / 2, 120.4);
      clock_.AddSeconds(33);
      ASSERT_TRUE(LogOut(id));
      clock_.AddSeconds(600);
    }
    EXPECT_GT(clock_.Now(), EncodeDateTime({2026, 3, 15, 2, 0, 0, 0}));
    const Money final = Balance(id);
    EXPECT_EQ(start - SumOfDebits(), final);
    EXPECT_EQ(start - SessionCosts(id), final);
    EXPECT_EQ(OpenSessions(), 0);
    if (c.moneyCharged)
      EXPECT_GT(SumOfDebits(), Money::FromCents(100));
    else
      EXPECT_EQ(final, start);
  }
}

// Without bands, the pass charges the hourly price pro rata since the last charge: a pass
// held back by a suspension charges the whole time once.
// A debit relative to a stored balance leaves four decimals behind it on every kind: on
// the embedded database a REAL would otherwise drift (1.03 less 103 debits of 0.01).
TEST_P(ChargingTest, DebitsLeaveTheStoredBalanceAtFourDecimals) {
  const int32_t id = AddUser("ada", [](TDbRecord& u) { u.Set("Balance", 1.03); });
  const std::string balance = "Select Balance From Users Where IDUser=" + std::to_string(id);
  for (int i = 0; i < 103; ++i) TConnectedUser::DebitUser(id, Money::FromUnits(100));
  EXPECT_EQ(Scalar(balance).AsFloat(), 0.0);
  TConnectedUser::DebitUser(id, Money::FromUnits(-7));  // given back
  EXPECT_EQ(Scalar(balance).AsFloat(), 0.0007);
  TConnectedUser::DebitUser(id, Money::FromUnits(1007));
  EXPECT_EQ(Scalar(balance).AsFloat(), -0.1);
}

TEST_P(ChargingTest, APassDelayedByASuspensionChargesTheTimeOnce) {
  const int32_t id = Customer(1, 10.0, Plan(3.0));
  ASSERT_GE(LogIn(), 0);
  Passes(1);
  ConnectionManager->Suspended = true;
  Passes(2);
  EXPECT_EQ(debits_.size(), 1u);
  ConnectionManager->Suspended = false;
  Passes(1);
  // 120 s and then 360 s at 3.00 an hour.
  ASSERT_EQ(debits_.size(), 2u);
  EXPECT_EQ(debits_[0], Money::FromCents(10));
  EXPECT_EQ(debits_[1], Money::FromCents(30));
  EXPECT_EQ(Balance(id), Money::FromCents(960));
  // The open row already knows what was paid.
  EXPECT_EQ(SessionCosts(id), Money::FromCents(40));
}

// At 2.00 an hour a pass costs 0.0667: a credit left at 0.005 after it ends the session,
// one left at 0.007 is charged and stays.
TEST_P(ChargingTest, ExhaustionAtTheEdge) {
  for (auto [residualUnits, ends] : {std::pair{50, true}, std::pair{70, false}}) {
    SCOPED_TRACE(residualUnits);
    Db().ExecSQL("Delete From Users");
    const Money start = Money::FromUnits(667 + residualUnits);
    const int32_t id = Customer(1, start.ToDouble(), Plan(2.0));
    ASSERT_GE(LogIn(), 0);
    Passes(1);
    EXPECT_EQ(ConnectionManager->Count(), ends ? 0 : 1);
    if (ends) {
      // The close takes what was left: balance 0, the session cost the whole start.
      EXPECT_EQ(Balance(id), Money());
      EXPECT_EQ(SessionCosts(id), start);
      EXPECT_EQ(Flags(pc_) & kFlagSessionOpen, 0);
      EXPECT_FALSE(Logged(id));
    } else {
      EXPECT_EQ(Balance(id), Money::FromUnits(residualUnits));
      ASSERT_TRUE(LogOut(id));
    }
    EXPECT_EQ(start - SumOfDebits(), Balance(id));
    Db().ExecSQL("Delete From Sessions");
    debits_.clear();
  }
}

// Without the disconnection on zero credit, and for post-paid customers, the pass charges
// on below zero and the session stays.
TEST_P(ChargingTest, BelowZeroWithoutTheDisconnectionSetting) {
  for (auto [mode, setting] : {std::pair{1, false}, std::pair{0, true}}) {
    SCOPED_TRACE(mode);
    Db().ExecSQL("Delete From Users");
    ServerConfig->DisconnectionOnZeroCreditBalance = setting;
    const int32_t id = Customer(mode, 0.10, Plan(3.0));
    ASSERT_GE(LogIn(), 0);
    Passes(3);
    EXPECT_EQ(ConnectionManager->Count(), 1);
    EXPECT_EQ(Balance(id), Money::FromCents(-20));
    ASSERT_TRUE(LogOut(id));
    EXPECT_EQ(Money::FromCents(10) - SessionCosts(id), Balance(id));
    Db().ExecSQL("Delete From Sessions");
  }
}

// Bands at 0, 30 and 60 minutes: each is paid in full once when entered; after the last
// one, a pass charges nothing and the hourly price applies from the next.
TEST_P(ChargingTest, BandsArePaidWhenEnteredThenTheHourlyPriceApplies) {
  const int32_t id = Customer(0, 10.0, Plan(6.0, {{30, 1.0}, {60, 0.5}, {90, 0.25}}));
  ASSERT_GE(LogIn(), 0);
  EXPECT_EQ(debits_, std::vector<Money>{Money::FromCents(100)});
  Passes(15);  // 30 minutes: the second band begins at minute 30 (the pass sees 30:01)
  EXPECT_EQ(SumOfDebits(), Money::FromCents(150));
  Passes(14);  // up to minute 58
  EXPECT_EQ(SumOfDebits(), Money::FromCents(150));
  Passes(1);
  EXPECT_EQ(SumOfDebits(), Money::FromCents(175));
  Passes(15);  // minute 90: the last band ends, bands are switched off
  EXPECT_EQ(SumOfDebits(), Money::FromCents(175));
  Passes(1);  // 120 s at 6.00 an hour
  EXPECT_EQ(SumOfDebits(), Money::FromCents(195));
  EXPECT_EQ(SessionCosts(id), Money::FromCents(195));
}

// A prepaid customer who cannot pay the next band is closed, keeping what is left.
TEST_P(ChargingTest, AnExhaustedCloseWithBandsKeepsTheRemainder) {
  const int32_t id = Customer(1, 1.30, Plan(6.0, {{30, 1.0}, {60, 0.5}}));
  ASSERT_GE(LogIn(), 0);
  Passes(15);
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_EQ(Balance(id), Money::FromCents(30));
  EXPECT_EQ(SessionCosts(id), Money::FromCents(100));
}

// A weekly plan with Saturday at 2.00 and Sunday at 3.00 an hour: a session running past
// midnight pays Sunday's price from the first pass of the new day.
TEST_P(ChargingTest, ASessionPastMidnightTakesTheNewDaysRate) {
  TDbRecord weekly;
  weekly.Set("Name", "Weekend");
  SetFieldBool(weekly, "Constant", false);
  const int32_t plan = Insert("WeeklyRatePlans", weekly);
  auto rate = [&](double hourly) {
    TDbRecord r;
    r.Set("Name", "R");
    r.Set("HourlyCost", hourly);
    r.Set("ConnectionCharge", 0.0);
    SetFieldBool(r, "TypeBySteps", false);
    return Insert("Rates", r);
  };
  for (auto [day, hourly] : {std::pair{6, 2.0}, std::pair{7, 3.0}}) {
    TDbRecord d;
    d.Set("IDWeeklyRatePlan", plan);
    d.Set("DayOfWeek", day);
    SetFieldBool(d, "Constant", true);
    d.Set("IDConstantRate", rate(hourly));
    Insert("DailyRatePlans", d);
  }
  clock_.Set(EncodeDateTime({2026, 3, 14, 23, 50, 30, 0}));  // a Saturday
  const int32_t id = Customer(0, 20.0, plan);
  ASSERT_GE(LogIn(), 0);
  Passes(4);  // 23:52:30 ... 23:58:30 at 2.00
  Passes(2);  // 00:00:30 and 00:02:30 at 3.00
  ASSERT_EQ(debits_.size(), 6u);
  EXPECT_EQ(debits_[3], Money::FromUnits(667));
  EXPECT_EQ(debits_[4], Money::FromCents(10));
  EXPECT_EQ(debits_[5], Money::FromCents(10));
  ASSERT_TRUE(LogOut(id));
  EXPECT_EQ(Money::FromCents(2000) - SessionCosts(id), Balance(id));
}

// A crash between passes: the open row already holds what was debited, so the start-up
// clean-up closes it as it stands and nothing is lost or charged twice.
TEST_P(ChargingTest, AfterACrashTheStartupCleanupClosesTheRowAsItStands) {
  const int32_t id = Customer(1, 5.0, Plan(3.0, {}));
  ASSERT_GE(LogIn(), 0);
  Passes(7);
  const Money balance = Balance(id);
  EXPECT_EQ(Money::FromCents(500) - SessionCosts(id), balance);
  EXPECT_FALSE(Scalar("Select EndDate From Sessions Where IDUser=" + std::to_string(id)).IsNull());
  // The process dies: the session objects go without a close.
  {
    ServerLockGuard lock(ServerLock());
    while (ConnectionManager->Count() > 0) ConnectionManager->Remove(0);
  }
  StartupCleanup();
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(Balance(id), balance);
  EXPECT_EQ(Money::FromCents(500) - SessionCosts(id), balance);
  EXPECT_EQ(SessionCosts(id), Money::FromCents(70));
}

// The pass runs in chunks with the lock let go between them: a session closed meanwhile is
// passed over, one opened meanwhile waits for the next pass, and each is charged once.
TEST_P(ChargingTest, APassInChunksChargesEachSessionOnce) {
  plan_ = Plan(3.0);  // every customer's plan
  std::vector<int32_t> ids;
  for (const char* login : {"c1", "c2", "c3"}) {
    ids.push_back(AddUser(login));
    TLoginRequest r = AtWorkstation(login, AddWorkstation(std::string("PC-") + login));
    std::string reply;
    ASSERT_GE(Login(r, reply), 0) << reply;
  }
  clock_.AddSeconds(120);
  ServerLockGuard lock(ServerLock());  // the caller holds it for every chunk
  TChargingPass pass(*ConnectionManager);
  EXPECT_FALSE(pass.RunChunk(std::chrono::microseconds(0)));  // one session at least
  ASSERT_TRUE(LogOut(ids[1]));                                // closed between chunks
  const int32_t late = AddUser("c4");
  TLoginRequest r = AtWorkstation("c4", AddWorkstation("PC-c4"));
  std::string reply;
  ASSERT_GE(Login(r, reply), 0) << reply;
  while (!pass.RunChunk(std::chrono::microseconds(0))) {
  }
  for (int32_t id : {ids[0], ids[1], ids[2]})
    EXPECT_EQ(SessionCosts(id), Money::FromCents(10)) << id;
  EXPECT_EQ(SessionCosts(late), Money());
  EXPECT_EQ(debits_.size(), 3u);
}

// Run takes every session in one go, with no time limit to reckon.
TEST_P(ChargingTest, APassRunAtOnceChargesEverySession) {
  plan_ = Plan(3.0);
  std::vector<int32_t> ids;
  for (const char* login : {"c1", "c2"}) {
    ids.push_back(AddUser(login));
    TLoginRequest r = AtWorkstation(login, AddWorkstation(std::string("PC-") + login));
    std::string reply;
    ASSERT_GE(Login(r, reply), 0) << reply;
  }
  clock_.AddSeconds(120);
  {
    ServerLockGuard lock(ServerLock());
    TChargingPass(*ConnectionManager).Run();
  }
  for (int32_t id : ids) EXPECT_EQ(SessionCosts(id), Money::FromCents(10)) << id;
  EXPECT_EQ(debits_.size(), 2u);
}

// The writes of a chunk are stored together or not at all: a chunk that fails part-way
// leaves neither the database nor the sessions charged, and the next pass charges the
// whole time once.
TEST_P(ChargingTest, AChunkThatFailsIsUndoneInTheBooksAndInTheSessions) {
  plan_ = Plan(3.0);
  std::vector<int32_t> ids;
  for (const char* login : {"c1", "c2", "c3"}) {
    ids.push_back(AddUser(login));
    TLoginRequest r = AtWorkstation(login, AddWorkstation(std::string("PC-") + login));
    std::string reply;
    ASSERT_GE(Login(r, reply), 0) << reply;
  }
  std::vector<Money> balances;
  for (int32_t id : ids) balances.push_back(Balance(id));
  int32_t lastSession = 0;
  {
    ServerLockGuard lock(ServerLock());
    lastSession = ConnectionManager->Session(ConnectionManager->IndexOfUser(ids[2])).IDSession;
  }
  // The last session's running cost cannot be written: the pass, one chunk here, fails.
  scripted_->failOn = "UPDATE Sessions Set Cost=";
  scripted_->failWith = {lastSession};
  clock_.AddSeconds(120);
  {
    ServerLockGuard lock(ServerLock());
    TChargingPass pass(*ConnectionManager);
    EXPECT_THROW(pass.Run(), EDatabaseError);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Balance(ids[i]), balances[i]) << ids[i];
    EXPECT_EQ(SessionCosts(ids[i]), Money()) << ids[i];
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(ConnectionManager->Session(ConnectionManager->IndexOfUser(ids[i])).Cost, Money());
  }
  scripted_->failOn.clear();
  scripted_->failWith.clear();
  Passes(1);  // four minutes at 3.00 an hour, in chunks, once
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(SessionCosts(ids[i]), Money::FromCents(20)) << ids[i];
    EXPECT_EQ(Balance(ids[i]), balances[i] - Money::FromCents(20)) << ids[i];
  }
}

QW_DATABASE_TEST_P(ChargingTest);

}  // namespace
}  // namespace qw
