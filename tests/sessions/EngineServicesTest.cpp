// A customer's recharge with its till record, on every database kind.
#include "sessions/EngineServices.h"

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/FailingConnection.h"
#include "datastore/GestoreCassa.h"
#include "support/ShippedTexts.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

Money M(double amount) {
  return Money::FromDouble(amount);
}

struct Credited {
  int32_t idUser;
  bool notify;
  Money amount;
  bool operator==(const Credited&) const = default;
};

class RechargeUserTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::LoadShippedTexts(data_, kLanguageEnglish));
    GestoreCassa.Set(std::make_unique<TGestoreCassa>());
    SetSessionCreditHook([this](int32_t idUser, bool notify, Money amount) {
      credited_.push_back({idUser, notify, amount});
    });
  }
  void TearDown() override {
    SetSessionCreditHook({});
    GestoreCassa.Reset();
    ConfiguredDatabaseTest::TearDown();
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
  std::vector<Credited> credited_;
};

TEST_P(RechargeUserTest, ByIdTheBalanceTheTillAndTheOpenSessionAreCredited) {
  const int32_t id = AddUser("mario", 10.0);
  ASSERT_TRUE(RechargeUser(id, true, "ignored", M(5.25)));
  EXPECT_EQ(Balance(id), M(15.25));
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(id) + "|1|Credit top-up Rossi Mario|5.2500|0.0000|1");
  EXPECT_EQ(credited_, (std::vector<Credited>{{id, true, M(5.25)}}));

  // A debit is a negative recharge, booked with its sign.
  ASSERT_TRUE(RechargeUser(id, false, "", M(-0.75)));
  EXPECT_EQ(Balance(id), M(14.50));
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(id) + "|1|Credit top-up Rossi Mario|-0.7500|0.0000|1");
  EXPECT_EQ(credited_.back(), (Credited{id, false, M(-0.75)}));

  // Under the till's limit the balance still changes; nothing is booked.
  ASSERT_TRUE(RechargeUser(id, false, "", M(0.05)));
  EXPECT_EQ(Balance(id), M(14.55));
  EXPECT_EQ(TillRows(), 2);
}

TEST_P(RechargeUserTest, ByLoginTheRowIsFoundByEqualityWithoutRegardToCase) {
  const int32_t wild = AddUser("ab%", 1.0, "Anna", "Bianchi");
  const int32_t abc = AddUser("abc", 1.0);
  const int32_t underscore = AddUser("aXc", 1.0);
  const int32_t quoted = AddUser("o'neil\\", 1.0, "Pat", "O'Neil");

  ASSERT_TRUE(RechargeUser(0, true, "AB%", M(2.0)));
  EXPECT_EQ(Balance(wild), M(3.0));
  EXPECT_EQ(Balance(abc), M(1.0));
  // The till names the customer found; no session is credited without an id.
  EXPECT_EQ(LastTillRow(),
            "8|" + std::to_string(wild) + "|1|Credit top-up Bianchi Anna|2.0000|0.0000|1");
  EXPECT_TRUE(credited_.empty());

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
  AddUser("mario", 10.0);
  EXPECT_FALSE(RechargeUser(9999, true, "mario", M(5.0)));
  EXPECT_FALSE(RechargeUser(0, true, "nobody", M(5.0)));
  EXPECT_EQ(TillRows(), 0);
  EXPECT_TRUE(credited_.empty());
}

TEST_P(RechargeUserTest, AFailureLeavesBothTheBalanceAndTheTillUnchanged) {
  const int32_t id = AddUser("mario", 10.0);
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
    EXPECT_TRUE(credited_.empty());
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

QW_DATABASE_TEST_P(RechargeUserTest);

}  // namespace
}  // namespace qw
