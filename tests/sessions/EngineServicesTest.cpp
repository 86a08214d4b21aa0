// A customer's recharge with its till record, on every database kind.
#include "sessions/EngineServices.h"

#include <thread>

#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/FailingConnection.h"
#include "datastore/GestoreCassa.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"
#include "support/FrameClient.h"
#include "support/ShippedTexts.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

using test::M;

class RechargeUserTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::LoadShippedTexts(data_, kLanguageEnglish));
    GestoreCassa.Set(std::make_unique<TGestoreCassa>());
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
  }
  void TearDown() override {
    ConnectionManager.Reset();
    GestoreCassa.Reset();
    ConfiguredDatabaseTest::TearDown();
  }

  // The customer's open session at a wired workstation, with a balance of its own.
  TConnectedUser& OpenSession(int32_t idUser, uint8_t navigationMode, double balance,
                              int32_t idWorkstation = 7) {
    ServerLockGuard lock(ServerLock());
    auto session = std::make_unique<TConnectedUser>();
    session->IDUser = idUser;
    session->NavigationMode = navigationMode;
    session->Balance = M(balance);
    session->ConncectionType = kConnectionWired;
    session->IDWorkstation = idWorkstation;
    TConnectedUser& s = *session;
    ConnectionManager->Add(std::move(session));
    return s;
  }

  int32_t AddUser(const std::string& login, double balance, const std::string& name = "Mario",
                  const std::string& lastName = "Rossi") {
    TDbRecord user;
    user.Set("Login", login);
    user.Set("Name", name);
    user.Set("LastName", lastName);
    user.Set("Balance", M(balance));
    return static_cast<int32_t>(Db().InsertRecord("Users", user));
  }
  Money Balance(int32_t idUser) {
    return Scalar("Select Balance From Users Where IDUser=" + std::to_string(idUser)).AsMoney();
  }
  int64_t TillRows() { return Scalar("Select Count(*) From CheckoutOperations").AsInteger(); }
  // The till row of the last recharge, as "type|IDUser|PaymentMode|Description|IN|OUT|op".
  std::string LastTillRow() {
    auto q = Db().NewQuery("Select * From CheckoutOperations Order By IDCheckoutOperation Desc");
    q->Open();
    if (q->Eof()) return "none";
    auto f = [&](const char* name) { return q->FieldByName(name).AsString(); };
    return f("IDCheckoutOperationType") + "|" + f("IDUser") + "|" + f("PaymentMode") + "|" +
           f("Description") + "|" + q->FieldByName("CheckoutIN").AsMoney().ToFixed4() + "|" +
           q->FieldByName("CheckoutOUT").AsMoney().ToFixed4() + "|" + f("IDOperator");
  }

  test::VirtualClock clock_{EncodeDate(2026, 12, 16) + EncodeTime(9, 0, 0, 0)};
};

TEST_P(RechargeUserTest, ByIdTheBalanceTheTillAndTheOpenSessionAreCredited) {
  const int32_t id = AddUser("mario", 10.0);
  TConnectedUser& session = OpenSession(id, 1, 3.0);
  ASSERT_TRUE(RechargeUser(id, true, "ignored", M(5.25)));
  EXPECT_EQ(Balance(id), M(15.25));
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(id) + "|1|Credit top-up Rossi Mario|5.2500|0.0000|1");
  EXPECT_EQ(session.Balance, M(8.25));

  // A debit is a negative recharge, booked with its sign.
  ASSERT_TRUE(RechargeUser(id, false, "", M(-0.75)));
  EXPECT_EQ(Balance(id), M(14.50));
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(id) + "|1|Credit top-up Rossi Mario|-0.7500|0.0000|1");
  EXPECT_EQ(session.Balance, M(7.50));

  // Under the till's limit the balance still changes; nothing is booked.
  ASSERT_TRUE(RechargeUser(id, false, "", M(0.05)));
  EXPECT_EQ(Balance(id), M(14.55));
  EXPECT_EQ(TillRows(), 2);
}

TEST_P(RechargeUserTest, ByLoginTheRowIsFoundByEqualityWithoutRegardToCase) {
  const int32_t wild = AddUser("ab%", 1.0, "Anna", "Bianchi");
  const TConnectedUser& session = OpenSession(wild, 1, 1.0);
  const int32_t abc = AddUser("abc", 1.0);
  const int32_t underscore = AddUser("aXc", 1.0);
  const int32_t quoted = AddUser("o'neil\\", 1.0, "Pat", "O'Neil");

  ASSERT_TRUE(RechargeUser(0, true, "AB%", M(2.0)));
  EXPECT_EQ(Balance(wild), M(3.0));
  EXPECT_EQ(Balance(abc), M(1.0));
  // The till names the customer found; no session is credited without an id.
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(wild) + "|1|Credit top-up Bianchi Anna|2.0000|0.0000|1");
  EXPECT_EQ(session.Balance, M(1.0));

  EXPECT_FALSE(RechargeUser(0, false, "a_c", M(2.0)));  // "_" is no wildcard
  EXPECT_FALSE(RechargeUser(0, false, "%", M(2.0)));
  EXPECT_FALSE(RechargeUser(0, false, "", M(2.0)));
  EXPECT_EQ(Balance(underscore), M(1.0));
  EXPECT_EQ(Balance(abc), M(1.0));

  ASSERT_TRUE(RechargeUser(0, false, "O'NEIL\\", M(0.5)));
  EXPECT_EQ(Balance(quoted), M(1.5));
  EXPECT_EQ(TillRows(), 2);

  // Two logins that differ only in case: the first row is credited, only it.
  const int32_t upper = AddUser("TWIN", 0.0);
  const int32_t lower = AddUser("twin", 0.0);
  ASSERT_TRUE(RechargeUser(0, false, "Twin", M(1.0)));
  EXPECT_EQ(Balance(upper), M(1.0));
  EXPECT_EQ(Balance(lower), M(0.0));
}

TEST_P(RechargeUserTest, AnUnknownCustomerGetsNothingAndNothingIsBooked) {
  const TConnectedUser& session = OpenSession(AddUser("mario", 10.0), 1, 10.0);
  EXPECT_FALSE(RechargeUser(9999, true, "mario", M(5.0)));
  EXPECT_FALSE(RechargeUser(0, true, "nobody", M(5.0)));
  EXPECT_EQ(TillRows(), 0);
  EXPECT_EQ(session.Balance, M(10.0));
}

TEST_P(RechargeUserTest, AFailureLeavesBothTheBalanceAndTheTillUnchanged) {
  const int32_t id = AddUser("mario", 10.0);
  const TConnectedUser& session = OpenSession(id, 0, 10.0);
  for (const char* failing : {"CheckoutOperations", "UPDATE Users"}) {
    SCOPED_TRACE(failing);
    {
      test::ScopedFailures failures(
          Db(), [&](const std::string& sql) { return sql.find(failing) != std::string::npos; });
      EXPECT_FALSE(RechargeUser(id, true, "", M(5.0)));
      EXPECT_EQ(failures.Refused(), 1);
    }
    EXPECT_EQ(Balance(id), M(10.0));
    EXPECT_EQ(TillRows(), 0);
    EXPECT_EQ(session.Balance, M(10.0));
    // A second connection sees nothing either.
    auto other = OtherConnection();
    TDbResult r = other->Query("Select Balance From Users Where IDUser=" + std::to_string(id));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].AsMoney(), M(10.0));
    EXPECT_TRUE(other->Query("Select * From CheckoutOperations").rows.empty());
  }
  EXPECT_NE(Log().find("EDatabaseError:injected failure  [RechargeUser]\",\"0\""),
            std::string::npos)
      << Log();
  // Without the till nothing is stored either.
  GestoreCassa.Reset();
  EXPECT_FALSE(RechargeUser(id, true, "", M(5.0)));
  EXPECT_EQ(Balance(id), M(10.0));
}

TEST_P(RechargeUserTest, BalancesChangeRelativelyAndExactlyToTheFourthDecimal) {
  const int32_t id = AddUser("mario", 0.1);
  Money expected = M(0.1);
  // Amounts whose doubles are not exact; a thousand of them must not drift.
  for (int i = 0; i < 1000; ++i) {
    const Money amount = Money::FromUnits(i % 2 == 0 ? 3 : 7);  // 0.0003 and 0.0007
    ASSERT_TRUE(RechargeUser(id, false, "", amount));
    expected += amount;
  }
  EXPECT_EQ(Balance(id), expected);
  EXPECT_EQ(expected, M(0.6));
  // Someone else debits the row meanwhile (the charging pass, a console): not overwritten.
  OtherConnection()->Execute("UPDATE Users Set Balance=Balance-3.3333 Where IDUser=" +
                             std::to_string(id));
  ASSERT_TRUE(RechargeUser(id, false, "", M(1.1111)));
  EXPECT_EQ(Balance(id), M(0.6 - 3.3333 + 1.1111));
}

// Money reaches the sessions that spend money; those that count traffic, time or nothing
// keep what they have.
TEST_P(RechargeUserTest, OnlyPostPaidAndPrepaidSessionsTakeTheAmount) {
  struct Case {
    uint8_t mode;
    double sessionBalance;
  } cases[] = {{0, 2.5}, {1, 2.5}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {5, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const int32_t id = AddUser("user" + std::to_string(c.mode), 0.0);
    const TConnectedUser& session = OpenSession(id, c.mode, 1.0, 100 + c.mode);
    const int64_t availableKB = session.AvailableKB;
    const TDateTime availableTime = session.AvailableTime;
    ASSERT_TRUE(RechargeUser(id, false, "", M(1.5)));
    EXPECT_EQ(Balance(id), M(1.5));
    EXPECT_EQ(session.Balance, M(c.sessionBalance));
    EXPECT_EQ(session.AvailableKB, availableKB);
    EXPECT_EQ(session.AvailableTime, availableTime);
  }
}

// Asked to, the server pushes the new status (message 58) to the workstation that holds
// the session; not asked, it sends nothing.
TEST_P(RechargeUserTest, TheWorkstationHearsOfTheRechargeWhenAsked) {
  EventLoop loop;
  SocketsManager.Set(std::make_unique<TSocketsManager>(loop, 0, "127.0.0.1"));
  SocketsManager->RegisterHandler(13, [](TMessageContext& ctx) {
    ctx.Server.BindID(ctx.Connection, 7, kClientWorkstation);
    ctx.SendReply("Bound=7");
  });
  SocketsManager->Open();
  ASSERT_TRUE(SocketsManager->Active());
  std::thread engine([&] { loop.Run(); });
  test::FrameClient workstation = test::FrameClient::Connect(SocketsManager->Port());
  EXPECT_EQ(workstation.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-7"), "Bound=7");

  const int32_t id = AddUser("mario", 10.0);
  OpenSession(id, 1, 4.0, 7);
  ASSERT_TRUE(RechargeUser(id, false, "", M(1.0)));
  ASSERT_TRUE(RechargeUser(id, true, "", M(2.0)));
  // The first frame to arrive is the second recharge's: the first sent none.
  const std::optional<std::string> status = workstation.Receive();
  loop.Stop();
  engine.join();
  SocketsManager.Reset();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rfind("TipoMessaggio=58\r\n", 0), 0u) << *status;
  EXPECT_NE(status->find("CreditoCorrente=7.00\r\n"), std::string::npos) << *status;
}

QW_DATABASE_TEST_P(RechargeUserTest);

}  // namespace
}  // namespace qw
