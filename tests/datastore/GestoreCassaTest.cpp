// The till against CheckoutOperations on a virtual clock, on every database kind.
#include "datastore/GestoreCassa.h"

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/FailingConnection.h"
#include "support/Occurrences.h"
#include "support/ShippedTexts.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

const TDateTime kToday = EncodeDate(2026, 12, 15);
const TDateTime kNow = kToday + EncodeTime(10, 30, 15, 400);
const TDateTime kSecond = 1.0 / kSecondsPerDay;
const TDateTime kYesterdayEvening = kToday - 1 + EncodeTime(21, 0, 0, 0);

using test::M;

struct TillRow {
  int64_t type = 0;
  int64_t idUser = 0;
  int64_t paymentMode = 0;
  std::string description;
  TDateTime data = 0;
  Money in, out;
  int64_t idOperator = 0;
};

class GestoreCassaTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::LoadShippedTexts(data_, kLanguageEnglish));
  }

  TCheckoutConfig& Settings() { return ServerConfig->Checkout; }
  // A row written as another program would (the till's state lives only in the table).
  void AddRow(int32_t type, TDateTime data) {
    TDbRecord r;
    r.Set("IDCheckoutOperationType", type);
    r.Set("IDUser", 0);
    r.Set("Data", TDbValue::FromDateTime(data));
    r.Set("CheckoutIN", Money());
    r.Set("IDOperator", 1);
    Db().InsertRecord("CheckoutOperations", r);
  }
  std::vector<TillRow> Rows() {
    std::vector<TillRow> rows;
    auto q = Db().NewQuery("Select * From CheckoutOperations Order By IDCheckoutOperation");
    q->Open();
    for (; !q->Eof(); q->Next()) {
      TillRow r;
      r.type = q->FieldByName("IDCheckoutOperationType").AsInteger();
      r.idUser = q->FieldByName("IDUser").AsInteger();
      r.paymentMode = q->FieldByName("PaymentMode").AsInteger();
      r.description = q->FieldByName("Description").AsString();
      r.data = q->FieldByName("Data").AsDateTime();
      r.in = q->FieldByName("CheckoutIN").AsMoney();
      r.out = q->FieldByName("CheckoutOUT").AsMoney();
      r.idOperator = q->FieldByName("IDOperator").AsInteger();
      rows.push_back(r);
    }
    return rows;
  }
  size_t Count(const std::string& text) const { return test::Occurrences(Log(), text); }
  static constexpr const char* kClosedLine =
      "\"The till is closed: the operation was not recorded\",\"0\"";

  test::VirtualClock clock_{kNow};
  TGestoreCassa till_;
};

// Dates are stored to the second.
void ExpectSecond(TDateTime actual, TDateTime expected) {
  EXPECT_NEAR(actual, std::floor(expected / kSecond + 1e-6) * kSecond, kSecond / 1000);
}

TEST_P(GestoreCassaTest, StateComesFromTheLastOpeningAndClosing) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, TDateTime>> rows;
    bool open;
  } cases[] = {
      {"empty table", {}, false},
      {"opened", {{1, kNow - 3600 * kSecond}}, true},
      {"opened, then closed", {{1, kNow - 3600 * kSecond}, {2, kNow - 60 * kSecond}}, false},
      {"closing and opening at the same second",
       {{2, kNow - 60 * kSecond}, {1, kNow - 60 * kSecond}},
       false},
      {"closed, then opened again",
       {{1, kYesterdayEvening}, {2, kNow - 61 * kSecond}, {1, kNow - 60 * kSecond}},
       true},
      {"only a closing", {{2, kNow - 60 * kSecond}}, false},
      {"customer operations do not open it", {{8, kNow}, {13, kNow}}, false},
      {"nor close it", {{1, kNow - 60 * kSecond}, {8, kNow}, {6, kNow}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db().ExecSQL("Delete From CheckoutOperations");
    TDateTime lastOpen = 0, lastClose = 0;
    for (auto [type, data] : c.rows) {
      AddRow(type, data);
      if (type == 1) lastOpen = std::max(lastOpen, data);
      if (type == 2) lastClose = std::max(lastClose, data);
    }
    EXPECT_EQ(till_.IsOpen(), c.open);
    ExpectSecond(till_.LastOpenDate(), lastOpen);
    ExpectSecond(till_.LastCloseDate(), lastClose);
  }
}

TEST_P(GestoreCassaTest, OpeningAndClosingAreRecordedAndAClosingSortsFirst) {
  EXPECT_FALSE(till_.Close(4));  // nothing to close
  EXPECT_EQ(Count(kClosedLine), 1u) << Log();
  EXPECT_TRUE(Rows().empty());

  ASSERT_TRUE(till_.Open(4));
  EXPECT_TRUE(till_.IsOpen());
  clock_.AddSeconds(7200);
  ASSERT_TRUE(till_.Close(5));
  EXPECT_FALSE(till_.IsOpen());
  // Closed and opened again at once: the closing is dated first.
  ASSERT_TRUE(till_.Open(6));
  EXPECT_TRUE(till_.IsOpen());

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].type, 1);
  ExpectSecond(rows[0].data, kNow);
  EXPECT_EQ(rows[1].type, 2);
  ExpectSecond(rows[1].data, kNow + 7200 * kSecond - 1.2 * kSecond);
  EXPECT_EQ(rows[2].type, 1);
  ExpectSecond(rows[2].data, kNow + 7200 * kSecond);
  EXPECT_LT(rows[1].data, rows[2].data);
  for (const TillRow& r : rows) {
    EXPECT_EQ(r.idUser, 0);
    EXPECT_EQ(r.paymentMode, 0);
    EXPECT_EQ(r.description, "");
    EXPECT_EQ(r.in, Money());
    EXPECT_EQ(r.out, Money());
  }
  EXPECT_EQ(rows[0].idOperator, 4);
  EXPECT_EQ(rows[1].idOperator, 5);
  EXPECT_EQ(rows[2].idOperator, 6);
}

TEST_P(GestoreCassaTest, OpeningAnOpenTillClosesItFirstWhenTheAnswerIsYes) {
  AddRow(1, kNow - 600 * kSecond);
  ASSERT_TRUE(till_.Open(2));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].type, 2);
  EXPECT_EQ(rows[2].type, 1);
  EXPECT_EQ(Count("Till question answered yes by the setting Checkout/AnswerTillQuestionsYes : "
                  "The till is open. Close it?\",\"1\""),
            1u)
      << Log();

  Settings().AnswerTillQuestionsYes = false;
  EXPECT_FALSE(till_.Open(2));
  EXPECT_FALSE(till_.AskCloseIfOpen(2));
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_TRUE(till_.IsOpen());
  EXPECT_EQ(Count("Till question answered no"), 2u) << Log();
}

TEST_P(GestoreCassaTest, FirstSettlementOfTheDayOpensTheTill) {
  // Empty table: one opening, then the operation.
  EXPECT_TRUE(till_.EnsureOpen(1, true, false));
  EXPECT_GT(till_.RegisterOperation(8, 12, 0, "settled", M(3.5), 1), 0);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, 1);
  EXPECT_EQ(rows[1].type, 8);
  // Later the same day the till is open already: nothing more is recorded.
  clock_.AddSeconds(3600);
  EXPECT_TRUE(till_.EnsureOpen(1, true, false));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Count(kClosedLine), 0u) << Log();
}

TEST_P(GestoreCassaTest, ATillLeftOpenYesterdayIsClosedAndOpenedForToday) {
  AddRow(1, kYesterdayEvening);
  EXPECT_TRUE(till_.EnsureOpen(1, true, false));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].type, 2);
  ExpectSecond(rows[1].data, kNow - 1.2 * kSecond);
  EXPECT_EQ(rows[2].type, 1);
  ExpectSecond(rows[2].data, kNow);
  EXPECT_TRUE(till_.IsOpen());
}

TEST_P(GestoreCassaTest, AClosedTillOpensOnlyWithYesAndMayOpen) {
  Settings().AutoOpenOnFirstOperation = false;
  struct Case {
    bool answerYes, mayOpen, quiet;
    bool open;
    size_t closedLines;
  } cases[] = {
      {true, false, false, false, 1},  // yes, but the caller may not open it
      {false, true, false, false, 1},  // no
      {false, true, true, false, 0},   // no, quietly
      {true, true, true, true, 0},     // yes and allowed: opened
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answerYes << c.mayOpen << c.quiet);
    Db().ExecSQL("Delete From CheckoutOperations");
    // Opened and closed today already: no automatic opening either way.
    AddRow(1, kToday + 60 * kSecond);
    AddRow(2, kToday + 120 * kSecond);
    Settings().AnswerTillQuestionsYes = c.answerYes;
    const size_t before = Count(kClosedLine);
    EXPECT_EQ(till_.EnsureOpen(1, c.mayOpen, c.quiet), c.open);
    EXPECT_EQ(till_.IsOpen(), c.open);
    EXPECT_EQ(Rows().size(), c.open ? 3u : 2u);
    EXPECT_EQ(Count(kClosedLine) - before, c.closedLines) << Log();
  }
  // With AutoOpenOnFirstOperation on, the same day's closed till is asked about too.
  Settings().AutoOpenOnFirstOperation = true;
  Settings().AnswerTillQuestionsYes = false;
  Db().ExecSQL("Delete From CheckoutOperations");
  AddRow(1, kToday + 60 * kSecond);
  AddRow(2, kToday + 120 * kSecond);
  EXPECT_FALSE(till_.EnsureOpen(1, true, false));
}

TEST_P(GestoreCassaTest, AnOpeningThatCannotBeRecordedLeavesTheTillClosed) {
  {
    test::ScopedFailures failures(
        Db(), [](const std::string& sql) { return test::InsertsInto(sql, "CheckoutOperations"); });
    EXPECT_FALSE(till_.Open(1));
    EXPECT_FALSE(till_.EnsureOpen(1, true, false));
    EXPECT_EQ(till_.InsertOperation(8, 3, 0, "x", true, M(5), 1), 0);
    EXPECT_EQ(till_.RegisterOperation(8, 3, 0, "x", M(5), 1), 0);
    EXPECT_THROW(till_.RegisterOperationOrRaise(8, 3, 0, "x", M(5), 1), EDatabaseError);
    // Below the limit nothing is tried, so nothing fails.
    EXPECT_EQ(till_.RegisterOperationOrRaise(8, 3, 0, "x", M(0.05), 1), 0);
    EXPECT_GE(failures.Refused(), 5);
  }
  EXPECT_FALSE(till_.IsOpen());
  EXPECT_TRUE(Rows().empty());
  EXPECT_GE(Count(kClosedLine), 1u) << Log();
  EXPECT_GE(Count("EDatabaseError:injected failure  [GestoreCassa.InsertOperation]\",\"0\""), 4u)
      << Log();
}

TEST_P(GestoreCassaTest, OperationsAreRecordedWithTheirSignAboveTheLimit) {
  struct Case {
    bool skipUnderLimit;
    double limit;
    double amount;
    bool recorded;
  } cases[] = {
      {true, 0.1, 0.10, false},        {true, 0.1, -0.10, false}, {true, 0.1, 0.1001, true},
      {true, 0.1, -0.11, true},        {true, 0.1, 0.00, false},  {false, 0.1, 0.00, true},
      {false, 0.1, 0.05, true},        {true, 2.0, 1.99, false},  {true, 0.0, 0.0001, true},
      {true, 0.1, 1234567.8901, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.amount << " limit " << c.limit);
    Db().ExecSQL("Delete From CheckoutOperations");
    Settings().DoNotRegisterOperationUnderLimit = c.skipUnderLimit;
    Settings().RegisterLimitOperation = M(c.limit);
    int64_t id = till_.RegisterOperation(8, 21, 1, "Credit top-up Rossi Mario", M(c.amount), 3);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(id > 0, c.recorded);
    if (!c.recorded) continue;
    EXPECT_EQ(rows[0].type, 8);
    EXPECT_EQ(rows[0].idUser, 21);
    EXPECT_EQ(rows[0].paymentMode, 1);
    EXPECT_EQ(rows[0].description, "Credit top-up Rossi Mario");
    ExpectSecond(rows[0].data, kNow);
    EXPECT_EQ(rows[0].in, M(c.amount));  // exact to the fourth decimal
    EXPECT_EQ(rows[0].out, Money());
    EXPECT_EQ(rows[0].idOperator, 3);
    EXPECT_EQ(Scalar("Select Max(IDCheckoutOperation) From CheckoutOperations").AsInteger(), id);
  }
  // An outgoing movement goes into CheckoutOUT.
  Db().ExecSQL("Delete From CheckoutOperations");
  EXPECT_GT(till_.InsertOperation(13, 4, 0, "refund", false, M(7.2525), 2), 0);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].in, Money());
  EXPECT_EQ(rows[0].out, M(7.2525));
  // Hostile descriptions are stored as they are.
  const std::string hostile = "O'Brien \\' ); Delete From Users; --";
  Db().ExecSQL("Delete From CheckoutOperations");
  EXPECT_GT(till_.InsertOperation(8, 4, 0, hostile, true, M(1), 2), 0);
  EXPECT_EQ(Rows().at(0).description, hostile);
}

QW_DATABASE_TEST_P(GestoreCassaTest);

}  // namespace
}  // namespace qw
