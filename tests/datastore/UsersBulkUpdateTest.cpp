#include "datastore/UsersBulkUpdate.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DatabaseFixture.h"

namespace qw {
namespace {

TDbRecord Row(std::initializer_list<std::pair<const char*, TDbValue>> fields) {
  TDbRecord r;
  for (const auto& [name, value] : fields) r.Set(name, value);
  return r;
}

TEST(UsersBulkUpdateTest, RelationOperators) {
  const std::vector<std::pair<int, std::string>> cases = {{0, ""},  {1, "="}, {2, ">"},
                                                          {3, "<"}, {4, ""},  {-1, ""}};
  for (const auto& [relation, op] : cases)
    EXPECT_EQ(RelationOperator(Row({{"Relation", relation}})), op) << relation;
  EXPECT_EQ(RelationOperator(TDbRecord()), "");
}

// The filter and the assignments of a row, as text, on the embedded kind and MySQL.
TEST(UsersBulkUpdateTest, Texts) {
  TSqlDialect lite(kDbEmbedded), my(kDbMySql);
  const TDateTime may1 = EncodeDate(2026, 5, 1);
  const TDateTime ninety = EncodeTime(1, 30, 0, 0);
  struct Case {
    const char* name;
    TDbRecord row;
    std::string filterLite, filterMy, updateLite, updateMy;
  };
  const std::vector<Case> cases = {
      {"every filter 0", Row({{"NavigationMode", 0}, {"Relation", 1}, {"Balance", 5.0}}),
       "UserType = 0", "UserType = 0", "", ""},
      {"no columns at all", TDbRecord(), "UserType = 0", "UserType = 0", "", ""},
      {"prepaid below a balance",
       Row({{"NavigationMode", 2},
            {"Relation", 3},
            {"Balance", 5.5},
            {"NavigationModeNew", 2},
            {"BalanceNew", 12.25}}),
       "UserType = 0 AND NavigationMode = 1 AND Balance < 5.5000",
       "UserType = 0 AND NavigationMode = 1 AND Balance < 5.5000",
       "NavigationMode = 1 , Balance = 12.2500", "NavigationMode = 1 , Balance = 12.2500"},
      {"traffic in MB, kept as KB",
       Row({{"NavigationMode", 3},
            {"Relation", 2},
            {"AvailableMB", 10},
            {"NavigationModeNew", 3},
            {"AvailableMBNew", 100}}),
       "UserType = 0 AND NavigationMode = 2 AND AvailableKB > 10240",
       "UserType = 0 AND NavigationMode = 2 AND AvailableKB > 10240",
       "NavigationMode = 2 , AvailableKB = 102400", "NavigationMode = 2 , AvailableKB = 102400"},
      {"flat period by date",
       Row({{"NavigationMode", 4},
            {"Relation", 1},
            {"ExpiryDate", TDbValue::FromDateTime(may1)},
            {"NavigationModeNew", 4},
            {"ExpiryDateNew", TDbValue::FromDateTime(may1 + 0.75)}}),
       "UserType = 0 AND NavigationMode = 3 AND FlatEndDate = " + lite.DateToSQL(may1),
       "UserType = 0 AND NavigationMode = 3 AND FlatEndDate = '2026-05-01'",
       "NavigationMode = 3 , FlatEndDate = " + lite.DateToSQL(may1),
       "NavigationMode = 3 , FlatEndDate = '2026-05-01'"},
      {"time allowance",
       Row({{"NavigationMode", 5},
            {"Relation", 3},
            {"AvailableTime", TDbValue::FromDateTime(ninety)},
            {"NavigationModeNew", 5},
            {"AvailableTimeNew", TDbValue::FromDateTime(ninety)}}),
       "UserType = 0 AND NavigationMode = 4 AND AvailableTime < " + lite.DateTimeToSQL(ninety),
       "UserType = 0 AND NavigationMode = 4 AND AvailableTime < '1899-12-30 01:30:00'",
       "NavigationMode = 4 , AvailableTime = " + lite.DateTimeToSQL(ninety),
       "NavigationMode = 4 , AvailableTime = '1899-12-30 01:30:00'"},
      {"free of charge: no allowance",
       Row({{"NavigationMode", 6}, {"Relation", 1}, {"NavigationModeNew", 6}}),
       "UserType = 0 AND NavigationMode = 5", "UserType = 0 AND NavigationMode = 5",
       "NavigationMode = 5", "NavigationMode = 5"},
      {"relation outside 1 to 3", Row({{"NavigationMode", 2}, {"Relation", 7}, {"Balance", 1.0}}),
       "UserType = 0 AND NavigationMode = 1", "UserType = 0 AND NavigationMode = 1", "", ""},
      {"language, plans, group, flags",
       Row({{"Language", 3},
            {"IDWorkstationRatePlan", 4},
            {"IDVoIPRatePlan", 5},
            {"IDWIFIRatePlan", 6},
            {"IDGroup", 7},
            {"Enabled", 2},
            {"WIFIAccess", 1},
            {"LanguageNew", 1},
            {"IDWorkstationRatePlanNew", 8},
            {"IDVoIPRatePlanNew", 9},
            {"IDWIFIRatePlanNew", 10},
            {"IDGroupNew", 11},
            {"EnabledNew", 1},
            {"WIFIAccessNew", 2},
            {"DisableWiFIAccessNew", 1}}),
       "UserType = 0 AND \"Language\" = 2 AND IDWeeklyRatePlan = 4 AND IDVoIPWeeklyRatePlan = 5 "
       "AND IDWIFIWeeklyRatePlan = 6 AND IDGroup = 7 AND Disabled = 1 AND WIFIAccess = 1",
       "UserType = 0 AND `Language` = 2 AND IDWeeklyRatePlan = 4 AND IDVoIPWeeklyRatePlan = 5 "
       "AND IDWIFIWeeklyRatePlan = 6 AND IDGroup = 7 AND Disabled = 1 AND WIFIAccess = 1",
       "\"Language\" = 0 , IDWeeklyRatePlan = 8 , IDVoIPWeeklyRatePlan = 9 , "
       "IDWIFIWeeklyRatePlan = 10 , IDGroup = 11 , Disabled = 0 , WIFIAccess = 0 , "
       "DisableWIFIPostPaid = 1",
       "`Language` = 0 , IDWeeklyRatePlan = 8 , IDVoIPWeeklyRatePlan = 9 , "
       "IDWIFIWeeklyRatePlan = 10 , IDGroup = 11 , Disabled = 0 , WIFIAccess = 0 , "
       "DisableWIFIPostPaid = 1"},
      {"the other flag values",
       Row({{"Enabled", 1}, {"WIFIAccess", 2}, {"DisableWiFIAccessNew", 2}}),
       "UserType = 0 AND Disabled = 0 AND WIFIAccess = 0",
       "UserType = 0 AND Disabled = 0 AND WIFIAccess = 0", "DisableWIFIPostPaid = 0",
       "DisableWIFIPostPaid = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildUsersFilterSql(c.row, lite), c.filterLite);
    EXPECT_EQ(BuildUsersFilterSql(c.row, my), c.filterMy);
    EXPECT_EQ(BuildUsersUpdateSql(c.row, lite), c.updateLite);
    EXPECT_EQ(BuildUsersUpdateSql(c.row, my), c.updateMy);
    EXPECT_EQ(UsersAlignmentStatement(c.row, my),
              c.updateMy.empty() ? "" : "UPDATE Users SET " + c.updateMy + " Where " + c.filterMy);
  }
  TSqlDialect server(kDbSqlServer);
  EXPECT_EQ(BuildUsersFilterSql(Row({{"Language", 1}}), server), "UserType = 0 AND [Language] = 0");
}

// The statements run on the database and change exactly the customers their row selects.
class UsersBulkUpdateDatabaseTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  void AddUser(const std::string& login, const std::string& columns, const std::string& values) {
    Db().ExecSQL(
        "INSERT INTO Users (Login, UserType, Disabled, WIFIAccess, DisableWIFIPostPaid, "
        "IDGroup, " +
        d().QuoteSQLName("Language") + ", " + columns + ") VALUES ('" + login + "', " + values +
        ")");
  }
  TSqlDialect d() { return Db().Dialect(); }
  // Runs the alignment of a stored row, as the task reads it.
  void Align(const TDbRecord& row) {
    int64_t id = Db().InsertRecord("ParametersAlignmentProcedures", row);
    auto q = Db().NewQuery(
        "Select * From ParametersAlignmentProcedures Where IDParametersAlignmentProcedure = " +
        std::to_string(id));
    q->Open();
    ASSERT_FALSE(q->Eof());
    std::string sql = UsersAlignmentStatement(CurrentRecord(*q), d());
    ASSERT_FALSE(sql.empty());
    Db().ExecSQL(sql);
  }
  TDbValue Field(const std::string& login, const std::string& column) {
    return Scalar("Select " + column + " From Users Where Login = '" + login + "'");
  }
};

TEST_P(UsersBulkUpdateDatabaseTest, ChangesTheSelectedCustomersOnly) {
  // Login, type, disabled, wifi, postpaid, group, language, then mode and balance.
  for (const auto& [login, values] : std::vector<std::pair<std::string, std::string>>{
           {"a", "0, 0, 0, 0, 1, 0, 1, 5"},   // selected
           {"b", "0, 0, 0, 0, 1, 0, 1, 15"},  // balance not below 10
           {"c", "1, 0, 0, 0, 1, 0, 1, 5"},   // a ticket
           {"d", "0, 1, 0, 0, 1, 0, 1, 5"},   // disabled
           {"e", "0, 0, 0, 0, 2, 0, 1, 5"},   // another group
           {"f", "0, 0, 0, 0, 1, 0, 2, 5"},   // another mode
       })
    AddUser(login, "NavigationMode, Balance", values);
  Align(Row({{"NavigationMode", 2},
             {"Relation", 3},
             {"Balance", 10.0},
             {"IDGroup", 1},
             {"Enabled", 1},
             {"NavigationModeNew", 3},
             {"AvailableMBNew", 100},
             {"LanguageNew", 3},
             {"IDGroupNew", 4},
             {"EnabledNew", 2},
             {"WIFIAccessNew", 1},
             {"DisableWiFIAccessNew", 1}}));
  EXPECT_EQ(Field("a", "NavigationMode").AsInteger(), 2);
  EXPECT_EQ(Field("a", "AvailableKB").AsInteger(), 102400);
  EXPECT_EQ(Field("a", d().QuoteSQLName("Language")).AsInteger(), 2);
  EXPECT_EQ(Field("a", "IDGroup").AsInteger(), 4);
  EXPECT_TRUE(Field("a", "Disabled").AsBoolean());
  EXPECT_TRUE(Field("a", "WIFIAccess").AsBoolean());
  EXPECT_TRUE(Field("a", "DisableWIFIPostPaid").AsBoolean());
  for (const char* login : {"b", "c", "d", "e", "f"}) {
    EXPECT_EQ(Field(login, "IDGroup").AsInteger(), std::string(login) == "e" ? 2 : 1) << login;
    EXPECT_FALSE(Field(login, "WIFIAccess").AsBoolean()) << login;
  }
}

TEST_P(UsersBulkUpdateDatabaseTest, ComparesTimesAndDates) {
  const TDateTime hour = EncodeTime(1, 0, 0, 0);
  for (const auto& [login, time] :
       std::vector<std::pair<std::string, TDateTime>>{{"short", hour / 2}, {"long", 2 * hour}})
    AddUser(login, "NavigationMode, AvailableTime",
            "0, 0, 0, 0, 1, 0, 4, " + d().DateTimeToSQL(time));
  for (const auto& [login, day] : std::vector<std::pair<std::string, TDateTime>>{
           {"june", EncodeDate(2026, 6, 1)}, {"april", EncodeDate(2026, 4, 1)}})
    AddUser(login, "NavigationMode, FlatEndDate", "0, 0, 0, 0, 1, 0, 3, " + d().DateTimeToSQL(day));

  Align(Row({{"NavigationMode", 5},
             {"Relation", 3},
             {"AvailableTime", TDbValue::FromDateTime(hour)},
             {"NavigationModeNew", 5},
             {"AvailableTimeNew", TDbValue::FromDateTime(3 * hour)}}));
  EXPECT_NEAR(Field("short", "AvailableTime").AsDateTime(), 3 * hour, 1e-6);
  EXPECT_NEAR(Field("long", "AvailableTime").AsDateTime(), 2 * hour, 1e-6);

  Align(Row({{"NavigationMode", 4},
             {"Relation", 2},
             {"ExpiryDate", TDbValue::FromDateTime(EncodeDate(2026, 5, 1))},
             {"NavigationModeNew", 4},
             {"ExpiryDateNew", TDbValue::FromDateTime(EncodeDate(2027, 1, 1))}}));
  EXPECT_EQ(Field("june", "FlatEndDate").AsDateTime(), EncodeDate(2027, 1, 1));
  EXPECT_EQ(Field("april", "FlatEndDate").AsDateTime(), EncodeDate(2026, 4, 1));
}

QW_DATABASE_TEST_P(UsersBulkUpdateDatabaseTest);

}  // namespace
}  // namespace qw
