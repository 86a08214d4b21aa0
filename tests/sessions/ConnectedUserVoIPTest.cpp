// A session's VoIP calls charged against the Users and Calls rows, on a virtual clock, on
// every database kind.
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/SqlDialect.h"
#include "sessions/ConnectedUser.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

const TDateTime kCallsStart = EncodeDate(2026, 12, 14) + EncodeTime(18, 30, 0, 0);

using test::M;

class VoIPCallTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    ServerConfig.Set(std::make_unique<TServerConfig>());
    TDbRecord user;
    user.Set("Login", "caller");
    user.Set("Balance", M(10.00));
    user.Set("NavigationMode", 1);
    session_.IDUser = static_cast<int32_t>(Db().InsertRecord("Users", user));
    session_.IDSession = 41;
    session_.Balance = M(10.00);
    session_.NavigationMode = 1;
    session_.VoIP.TelephoneNumber = "0039061234567";
    session_.VoIP.Tariffa.ZoneCode = "0039";
    session_.VoIP.Tariffa.ZoneName = "Italy";
    session_.VoIP.Provider.IDVoIPCarrier = 3;
    session_.VoIP.Provider.ResponseCharge = M(0.05);
    session_.VoIP.Provider.MinutCost = M(0.12);
  }
  void TearDown() override {
    ServerConfig.Reset();
    DatabaseTest::TearDown();
  }

  Money StoredBalance() {
    return Scalar("Select Balance From Users Where IDUser=" + std::to_string(session_.IDUser))
        .AsMoney();
  }
  int64_t CallRows() { return Scalar("Select Count(*) From Calls").AsInteger(); }
  void ByStepsOf(int seconds, double stepCost) {
    session_.VoIP.Tariffa.RateType = true;
    session_.VoIP.Tariffa.StepDuration = seconds;
    session_.VoIP.Tariffa.StepCost = M(stepCost);
  }
  // Moves the clock on and charges; the session and the Users row must agree.
  TVoIPChargeResult ChargeAfter(double seconds) {
    clock_.AddSeconds(seconds);
    TVoIPChargeResult r = session_.ChargeVoIPCall();
    EXPECT_EQ(StoredBalance(), session_.GetResidualCredit());
    return r;
  }

  test::VirtualClock clock_{kCallsStart};
  TConnectedUser session_;
};

TEST_P(VoIPCallTest, StepsAreChargedOnceEachAsTheyBegin) {
  ByStepsOf(60, 0.50);
  session_.VoIP.Tariffa.ResponseCharge = M(0.20);
  session_.StartVoIPCall();
  EXPECT_TRUE(session_.VoIP.TelefonataInCorso);
  EXPECT_EQ(session_.VoIP.CostoTelefonataInCorso, M(0.20));
  EXPECT_EQ(StoredBalance(), M(9.80));
  EXPECT_EQ(CallRows(), 1);
  const std::string row =
      "Select * From Calls Where IDCall=" + std::to_string(session_.VoIP.IDCall);
  {
    auto q = Db().NewQuery(row);
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldByName("IDUser").AsInteger(), session_.IDUser);
    EXPECT_EQ(q->FieldByName("IDSession").AsInteger(), 41);
    EXPECT_EQ(q->FieldByName("TelephoneNumber").AsString(), "0039061234567");
    EXPECT_EQ(q->FieldByName("ZoneName").AsString(), "Italy");
    EXPECT_EQ(q->FieldByName("IDVoIPCarrier").AsInteger(), 3);
    EXPECT_FALSE(GetFieldBool(q->FieldByName("SMS")));
    EXPECT_NEAR(q->FieldByName("StartDate").AsDateTime(), kCallsStart, 1.0 / kSecondsPerDay);
  }

  struct Step {
    double after;
    bool charged;
    int32_t steps;
    double cost;
  } passes[] = {
      {61, true, 2, 1.20},    // 61 s at 60 s steps: two steps
      {29, false, 2, 1.20},   // 90 s: still in the second step
      {30, false, 2, 1.20},   // 120 s: the second step ends
      {1, true, 3, 1.70},     // 121 s: the third begins
      {-50, false, 3, 1.70},  // a clock that went back refunds nothing
  };
  for (const Step& p : passes) {
    TVoIPChargeResult r = ChargeAfter(p.after);
    EXPECT_EQ(r.charged, p.charged) << p.after;
    EXPECT_FALSE(r.exhausted);
    EXPECT_EQ(session_.VoIP.StepsCharged, p.steps) << p.after;
    EXPECT_EQ(session_.Cost, M(p.cost)) << p.after;
    EXPECT_EQ(session_.VoIP.CostoTelefonataInCorso, M(p.cost)) << p.after;
  }

  clock_.Set(kCallsStart + 150.0 / kSecondsPerDay);
  session_.EndVoIPCall();
  EXPECT_FALSE(session_.VoIP.TelefonataInCorso);
  EXPECT_EQ(session_.VoIP.TelefonateCompletate, 1);
  EXPECT_EQ(StoredBalance(), M(8.30));
  auto q = Db().NewQuery(row);
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("CustomerCost").AsMoney(), M(1.70));
  EXPECT_EQ(q->FieldByName("RoutingCost").AsMoney(), M(0.05 + 0.12 * 150 / 60));
  EXPECT_FALSE(q->FieldByName("EndDate").IsNull());
}

TEST_P(VoIPCallTest, ByTheSecondNoFractionIsLost) {
  session_.VoIP.Tariffa.MinutCost = M(0.60);  // 0.01 a second
  session_.StartVoIPCall();
  EXPECT_TRUE(ChargeAfter(90.5).charged);
  EXPECT_EQ(session_.Cost, M(0.90));
  // The half second left over counts with the next: 91.2 s from the start are 91 s.
  EXPECT_TRUE(ChargeAfter(0.7).charged);
  EXPECT_EQ(session_.Cost, M(0.91));
  EXPECT_FALSE(ChargeAfter(0.3).charged);  // 91.5 s
  EXPECT_FALSE(ChargeAfter(-10).charged);
  EXPECT_EQ(session_.Cost, M(0.91));
  EXPECT_TRUE(ChargeAfter(20).charged);  // 101.5 s
  EXPECT_EQ(session_.Cost, M(1.01));
}

TEST_P(VoIPCallTest, AShortCallLeavesNoRowAndIsRefunded) {
  ServerConfig->DurataMinimaTelefonate = 5;
  session_.VoIP.Tariffa.ResponseCharge = M(0.20);
  session_.VoIP.Tariffa.MinutCost = M(0.60);
  session_.StartVoIPCall();
  clock_.AddSeconds(4);
  session_.EndVoIPCall();
  EXPECT_EQ(CallRows(), 0);
  EXPECT_EQ(session_.VoIP.TelefonateCompletate, 0);
  EXPECT_EQ(session_.Cost, Money());
  EXPECT_EQ(StoredBalance(), M(10.00));

  session_.StartVoIPCall();  // a call of exactly the shortest length counts
  clock_.AddSeconds(5);
  session_.EndVoIPCall();
  EXPECT_EQ(CallRows(), 1);
  EXPECT_EQ(session_.VoIP.TelefonateCompletate, 1);
  EXPECT_EQ(StoredBalance(), M(10.00 - 0.20 - 0.05));
}

TEST_P(VoIPCallTest, APrepaidCreditThatCannotPayTheNextStep) {
  ByStepsOf(60, 4.00);
  session_.StartVoIPCall();
  EXPECT_TRUE(ChargeAfter(10).charged);   // 4.00 of 10.00
  EXPECT_TRUE(ChargeAfter(60).charged);   // 8.00
  TVoIPChargeResult r = ChargeAfter(60);  // the third step would leave -2.00
  EXPECT_TRUE(r.exhausted);
  EXPECT_FALSE(r.charged);
  EXPECT_EQ(session_.Cost, M(8.00));

  // Without disconnection on zero credit the step is charged into debt.
  ServerConfig->DisconnectionOnZeroCreditBalance = false;
  clock_.AddSeconds(60);
  r = session_.ChargeVoIPCall();
  EXPECT_TRUE(r.charged);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(session_.GetResidualCredit(), M(-2.00));
  EXPECT_EQ(StoredBalance(), M(-2.00));

  // By the minute a prepaid credit below zero is reported exhausted after the charge.
  ServerConfig->DisconnectionOnZeroCreditBalance = true;
  session_.VoIP.Tariffa.RateType = false;
  session_.VoIP.Tariffa.MinutCost = M(0.60);
  session_.VoIP.LastVoIPCharge = Now();
  r = ChargeAfter(30);
  EXPECT_TRUE(r.charged);
  EXPECT_TRUE(r.exhausted);
  // A post-paid customer is never exhausted.
  session_.NavigationMode = 0;
  r = ChargeAfter(30);
  EXPECT_TRUE(r.charged);
  EXPECT_FALSE(r.exhausted);
}

TEST_P(VoIPCallTest, AStepOfNoLengthIsOneStepPerCall) {
  ByStepsOf(0, 0.70);
  session_.StartVoIPCall();
  EXPECT_FALSE(ChargeAfter(0).charged);
  EXPECT_TRUE(ChargeAfter(1).charged);
  EXPECT_FALSE(ChargeAfter(500).charged);
  EXPECT_EQ(session_.Cost, M(0.70));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VoIPCallTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         test::KindName);

}  // namespace
}  // namespace qw
