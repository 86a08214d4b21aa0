// Prepaid recharge codes on both database kinds: every refusal, the check that uses
// nothing, one consumption per code even when two servers race for it, the caller's
// transaction and the throttle of failed codes.
#include <fstream>
#include <functional>
#include <utility>

#include "CommonQuaywise/ServerLock.h"

#include "LoginSupport.h"
#include "support/ForwardingConnection.h"

namespace qw {
namespace {

using test::kCustomerLanguage;
using test::LoginTest;
using test::T;

class PrepaidRechargeTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The texts of the refusals, in every language, beside the login tests' texts.
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary | std::ios::app);
    static const char* codes[] = {"ita", "eng", "fre", "spa", "ger", "por"};
    for (int id : {1058, 1070, 1071, 1072, 1536})
      for (int l = 0; l <= kHighestLanguage; ++l)
        f << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
    f.close();
    ASSERT_TRUE(LoadLanguage(test::kCurrentLanguage));
    user_ = AddUser("ada");
  }

  void AddCode(const std::string& code, bool sold, double amount, double expiryDays = 0,
               bool used = false) {
    TDbRecord r;
    r.Set("Code", code);
    r.Set("Amount", amount);
    SetFieldBool(r, "Sold", sold);
    if (expiryDays != 0) r.Set("ExpiryDate", TDbValue::FromDateTime(clock_.Now() + expiryDays));
    if (used) r.Set("UseDate", TDbValue::FromDateTime(clock_.Now() - 1));
    Insert("PrepaidRecharges", r);
  }
  struct TResult {
    bool ok = false;
    std::string message;
    Money amount;
  };
  TResult Use(const std::string& code, bool checkOnly = false,
              const std::string& requester = "ws:PC1") {
    ServerLockGuard lock(ServerLock());
    TResult r;
    r.ok = ConnectionManager->UsePrepaidRecharge(user_, code, r.message, r.amount,
                                                 kCustomerLanguage, checkOnly, requester);
    return r;
  }
  TDbValue UsedBy(const std::string& code) {
    return Scalar("Select IDUser From PrepaidRecharges Where Code='" + code + "'");
  }
  bool Used(const std::string& code) {
    return !Scalar("Select UseDate From PrepaidRecharges Where Code='" + code + "'").IsNull();
  }

  int32_t user_ = 0;
};

TEST_P(PrepaidRechargeTest, EachCodeGetsItsAnswerAndOnlyAValidOneIsUsed) {
  AddUser("TICKET7", [](TDbRecord& u) { u.Set("UserType", 1); });
  AddCode("UNSOLD1", false, 5);
  AddCode("USED1", true, 5, 0, true);
  AddCode("OLD1", true, 5, -1);
  AddCode("GOOD1", true, 7.5, 30);
  AddCode("GOOD2", true, 2);
  AddCode("A%", true, 1);
  struct TCase {
    const char* code;
    bool checkOnly;
    bool ok;
    int text;  // 0: none
    const char* logged;
  } cases[] = {
      {"NOSUCH", false, false, 1058, "unknown code"},
      {"TICKET7", false, false, 1058, "a ticket's code"},
      {"UNSOLD1", false, false, 1058, "not sold"},
      {"USED1", false, false, 1071, "already used"},
      {"OLD1", false, false, 1070, "expired"},
      {"A_", false, false, 1058, "unknown code"},  // no wildcard in a code
      {"GOOD1", true, true, 0, nullptr},
      {"GOOD1", false, true, 0, nullptr},
      {"GOOD1", false, false, 1071, "already used"},
      {"GOOD2", false, true, 0, nullptr},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.checkOnly ? " check" : ""));
    const bool usedBefore = Used(c.code);
    const std::string requester = "ws:PC" + std::to_string(++n);
    const TResult r = Use(c.code, c.checkOnly, requester);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.text ? T(c.text, kCustomerLanguage) : "");
    EXPECT_EQ(r.amount, !c.ok                            ? Money()
                        : std::string(c.code) == "GOOD1" ? Money::FromCents(750)
                                                         : Money::FromCents(200));
    if (c.logged) {
      EXPECT_NE(Log().find(std::string("refused (") + c.logged + ") for user " +
                           std::to_string(user_) + " from " + requester),
                std::string::npos);
    }
    if (c.ok && c.checkOnly) {
      EXPECT_FALSE(Used(c.code));
    }
    if (!c.ok) {
      EXPECT_EQ(Used(c.code), usedBefore);
    }
  }
  EXPECT_EQ(UsedBy("GOOD1").AsInteger(), user_);
  EXPECT_EQ(UsedBy("GOOD2").AsInteger(), user_);
  EXPECT_EQ(Use("GOOD2", true, "ws:LATER").message, T(1071, kCustomerLanguage));
  // The code itself never reaches the log.
  EXPECT_EQ(Log().find("TICKET7"), std::string::npos);
  EXPECT_EQ(Log().find("UNSOLD1"), std::string::npos);
}

// Runs the rival once, right after the code's row was read and before the next
// transaction begins (the one of the update): the gap where another server may use it.
class RivalAfterCheck : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;
  std::function<void()> rival;
  TDbResult Query(const std::string& sql, const TDbParams& params) override {
    TDbResult r = Inner().Query(sql, params);
    if (sql.find("From PrepaidRecharges") != std::string::npos) armed_ = true;
    return r;
  }
  void BeginWork() override {
    if (std::exchange(armed_, false) && rival) std::exchange(rival, {})();
    Inner().BeginWork();
  }

 private:
  bool armed_ = false;
};

// Another server uses the code between the check and the update: the update changes no
// row, so the code is not used a second time and the customer is told it was used.
TEST_P(PrepaidRechargeTest, OfTwoServersRacingForOneCodeOneWins) {
  AddCode("RACE1", true, 5);
  const int32_t rival = AddUser("bob");
  auto racing = std::make_unique<RivalAfterCheck>(Db().ReleaseConnection());
  RivalAfterCheck* c = racing.get();
  auto other = OtherConnection();
  int64_t rivalChanged = -1;
  c->rival = [&] {
    rivalChanged = other->Execute(
        "Update PrepaidRecharges Set UseDate=?, IDUser=? Where Code=? And UseDate Is Null",
        {TDbParam::DateTime(clock_.Now()), rival, "RACE1"});
  };
  Db().AdoptConnection(std::move(racing));
  const TResult r = Use("RACE1");
  Db().AdoptConnection(c->Release());
  EXPECT_EQ(rivalChanged, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, T(1071, kCustomerLanguage));
  EXPECT_EQ(r.amount, Money());
  EXPECT_EQ(UsedBy("RACE1").AsInteger(), rival);
}

// The caller books the credit in its own transaction: when it fails, the code stays unused.
TEST_P(PrepaidRechargeTest, TheCodeIsUsedInTheCallersTransaction) {
  AddCode("TX1", true, 5);
  {
    ServerLockGuard lock(ServerLock());
    TDbTransaction t(Db().Connection());
    std::string message;
    Money amount;
    EXPECT_TRUE(ConnectionManager->UsePrepaidRecharge(user_, "TX1", message, amount,
                                                      kCustomerLanguage, false, "ws:PC1"));
    t.Rollback();
  }
  EXPECT_FALSE(Used("TX1"));
  EXPECT_TRUE(Use("TX1").ok);
  EXPECT_TRUE(Used("TX1"));
}

TEST_P(PrepaidRechargeTest, FailedCodesBlockTheRequesterNotTheAccount) {
  AddCode("GOOD1", true, 5);
  AddCode("GOOD2", true, 5);
  ConnectionManager->RechargeThrottle().SetSettings({3, 3, 300, 60, 60});
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(Use("GUESS" + std::to_string(i), false, "ip:10.0.0.5").ok);
  // A valid code gets the unknown code's answer while the requester is blocked, and stays.
  const TResult blocked = Use("GOOD1", false, "ip:10.0.0.5");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.message, T(1058, kCustomerLanguage));
  EXPECT_FALSE(Used("GOOD1"));
  EXPECT_NE(Log().find("too many failed codes"), std::string::npos);
  // Another requester for the same account, never failed, is still served.
  EXPECT_TRUE(Use("GOOD2", false, "ip:10.0.0.6").ok);
  clock_.AddSeconds(61);
  EXPECT_TRUE(Use("GOOD1", false, "ip:10.0.0.5").ok);
}

QW_DATABASE_TEST_P(PrepaidRechargeTest);

}  // namespace
}  // namespace qw
