// The operators manager on a real embedded database.
#include "sessions/GestoreOperatoriServer.h"

#include <gtest/gtest.h>

#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "support/EmbeddedDatabase.h"

namespace qw {
namespace {

class GestoreOperatoriServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &database_.Db();
    ASSERT_TRUE(database_.Connect());
    for (int group : {1, 2, 5})
      db_->ExecSQL("INSERT INTO OperatorsGroups (IDOperatorsGroup, Description) VALUES (" +
                   std::to_string(group) + ", 'g')");
    AddOperator(1, "admin", "root pw", 1);
    AddOperator(2, "desk", "it's 50%", 2);
    AddOperator(3, "cleaner", "x", 7);  // a group without rights
  }
  void AddOperator(int id, const std::string& login, const std::string& password, int group) {
    db_->ExecSQL(
        "INSERT INTO Operators (IDOperator, Login, Password, IDOperatorsGroup, "
        "LastChangePassword) VALUES (" +
        std::to_string(id) + "," + db_->Dialect().QuotedStr(login) + "," +
        db_->Dialect().QuotedStr(ScrambleString(password, kDefaultOperatorPasswordKey)) + "," +
        std::to_string(group) + "," + (id == 2 ? db_->Dialect().DateTimeToSQL(45000.75) : "NULL") +
        ")");
  }
  int64_t Count(const std::string& where) {
    auto q = db_->NewQuery("Select * From OperationsOperatorsGroups Where " + where);
    q->Open();
    return static_cast<int64_t>(q->RecordCount());
  }

  test::ScopedDataFolder data_;
  test::ScopedEmbeddedDatabase database_{data_};
  TdmDBCommon* db_ = nullptr;
};

TEST_F(GestoreOperatoriServerTest, FirstLoadSeedsTheRightsAndLoadsTheOperators) {
  TGestoreOperatoriServer operators(db_);
  EXPECT_EQ(Count("IDOperatorsGroup=5"), 112);
  EXPECT_EQ(Count("IDOperatorsGroup=2"), 47);
  EXPECT_EQ(Count("IDOperatorsGroup=1"), 112);
  // A second load seeds nothing more.
  operators.LoadOperators();
  EXPECT_EQ(Count("IDOperatorsGroup=2"), 47);

  ASSERT_EQ(operators.Operators().size(), 3u);
  const TOperatore& desk = operators.Operators()[operators.IndexOfOperator(2)];
  EXPECT_EQ(desk.Login, "desk");
  EXPECT_EQ(desk.Password, "it's 50%");
  EXPECT_EQ(desk.Operations.size(), 47u);
  EXPECT_DOUBLE_EQ(desk.LastChangePassword, 45000.75);
  // The first operator gets no codes: it has every right anyway.
  EXPECT_TRUE(operators.Operators()[operators.IndexOfOperator(1)].Operations.empty());
  EXPECT_EQ(operators.IndexOfOperator(99), -1);
}

TEST_F(GestoreOperatoriServerTest, OperatorListHoldsThoseWhoMayCloseOrConfigure) {
  TGestoreOperatoriServer operators(db_);
  EXPECT_EQ(operators.OperatorsText(),
            "Operatore1.Login=admin\r\nOperatore1.Password=root pw\r\n"
            "Operatore1.LastChangePassword=0\r\nOperatore1.IDOperator=1\r\n"
            "Operatore1.opChiusura=True\r\nOperatore1.opConfig=True\r\n"
            "Operatore2.Login=desk\r\nOperatore2.Password=it's 50%\r\n"
            "Operatore2.LastChangePassword=45000\r\nOperatore2.IDOperator=2\r\n"
            "Operatore2.opChiusura=True\r\nOperatore2.opConfig=False\r\n"
            "OperatoriCount=2\r\n");
}

TEST_F(GestoreOperatoriServerTest, CheckComparesWholeValuesAndLoginsOpenSessions) {
  TGestoreOperatoriServer operators(db_);
  EXPECT_EQ(operators.CheckOperator("desk", "it's 50%"), 2);
  EXPECT_EQ(operators.CheckOperator("desk", "it's 5"), -1);
  EXPECT_EQ(operators.CheckOperator("d%", "it's 50%"), -1);
  EXPECT_EQ(operators.CheckOperator("desk' OR '1'='1", "x"), -1);
  EXPECT_EQ(operators.CheckOperator("", ""), -1);
  int32_t a = operators.LoginOperator(2);
  int32_t b = operators.LoginOperator(2);
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qw
