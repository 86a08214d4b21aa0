#include "datastore/SqlDialect.h"

#include <clocale>
#include <functional>

#include <gtest/gtest.h>

#include "DataStoreSupport.h"

namespace qw {
namespace {

// The spelling of every helper in each kind, as statement text (SQL Server cannot run
// here; the other two also run against real databases in DatabaseTest).
TEST(SqlDialect, HelperByKind) {
  const TDateTime when = EncodeDateTime({2021, 3, 5, 14, 7, 9, 0});
  const TDateTime whenWithMs = EncodeDateTime({2021, 3, 5, 14, 7, 9, 870});
  struct Case {
    const char* what;
    std::function<std::string(const TSqlDialect&)> call;
    std::string embedded, sqlServer, mySql;
  } cases[] = {
      {"BoolToSQL(true)", [](auto& d) { return d.BoolToSQL(true); }, "1", "1", "1"},
      {"BoolToSQL(false)", [](auto& d) { return d.BoolToSQL(false); }, "0", "0", "0"},
      {"FloatToSQL(0.5, 2)", [](auto& d) { return d.FloatToSQL(0.5, 2); }, "0.50", "0.50", "0.50"},
      {"FloatToSQL large", [](auto& d) { return d.FloatToSQL(1234567.891, 2); }, "1234567.89",
       "1234567.89", "1234567.89"},
      {"FloatToSQL(-0.001, 2)", [](auto& d) { return d.FloatToSQL(-0.001, 2); }, "0.00", "0.00",
       "0.00"},
      {"FloatToSQL(money)",
       [](auto& d) { return d.FloatToSQL(Money::FromUnits(-123456789012345)); },
       "-12345678901.2345", "-12345678901.2345", "-12345678901.2345"},
      {"DateToSQL", [&](auto& d) { return d.DateToSQL(when); }, "44260", "'20210305'",
       "'2021-03-05'"},
      {"DateTimeToSQL", [&](auto& d) { return d.DateTimeToSQL(whenWithMs); }, "44260.58829861111",
       "'20210305 14:07:09'", "'2021-03-05 14:07:09'"},
      {"DateTimeToSeedSQL", [&](auto& d) { return d.DateTimeToSeedSQL(when); }, "44260.58829861111",
       "\"20210305 14:07:09\"", "\"2021-03-05 14:07:09\""},
      {"QuotedStr it's", [](auto& d) { return d.QuotedStr("it's"); }, "'it''s'", "'it''s'",
       "'it''s'"},
      {"QuotedStr backslash", [](auto& d) { return d.QuotedStr("a\\'b\\"); }, "'a\\''b\\'",
       "'a\\''b\\'", "'a\\\\''b\\\\'"},
      {"QuotedStr NUL, section, accent",
       [](auto& d) { return d.QuotedStr(std::string("\xA7\0\xE9", 3)); }, "'\xA7\xE9'",
       "'\xA7\xE9'", "'\xA7\\0\xE9'"},
      {"QuoteSQLName", [](auto& d) { return d.QuoteSQLName("Limit"); }, "\"Limit\"", "[Limit]",
       "`Limit`"},
      {"QuoteSQLName hostile", [](auto& d) { return d.QuoteSQLName("a\"]`b"); }, "\"a\"\"]`b\"",
       "[a\"]]`b]", "`a\"]``b`"},
      {"SQLCurrentDate server", [](auto& d) { return d.Kind() ? d.SQLCurrentDate() : ""; }, "",
       "CAST( CONVERT( CHAR(8), GetDate(), 112) AS DATETIME) ", "{ fn CURDATE() }"},
      {"SQLNow server", [](auto& d) { return d.Kind() ? d.SQLNow() : ""; }, "", "{ fn NOW() }",
       "{ fn NOW() }"},
      {"ValueToSQL null", [](auto& d) { return d.ValueToSQL(TDbValue()); }, "NULL", "NULL", "NULL"},
      {"ValueToSQL double", [](auto& d) { return d.ValueToSQL(TDbValue(1e-7)); }, "0.0000001",
       "0.0000001", "0.0000001"},
      {"ValueToSQL money", [](auto& d) { return d.ValueToSQL(Money::FromUnits(1234)); }, "0.1234",
       "0.1234", "0.1234"},
      {"first row",
       [](auto& d) { return "Select " + d.TopPrefix(1) + "* From Sessions" + d.LimitSuffix(1); },
       "Select * From Sessions LIMIT 1", "Select Top 1 * From Sessions",
       "Select * From Sessions LIMIT 1"},
      {"append", [](auto& d) { return "Log=" + d.AppendText("Log", "'x'"); },
       "Log=COALESCE(Log,'') || 'x'", "Log=ISNULL(Log,'') + 'x'",
       "Log=CONCAT(COALESCE(Log,''), 'x')"},
      {"date plus days", [](auto& d) { return d.DateAddDays("StartDate", "2"); },
       "(StartDate + (2))", "(CAST(StartDate AS datetime) + (2))",
       "DATE_ADD(StartDate, INTERVAL ROUND((2) * 86400) SECOND)"},
      {"day plus days", [](auto& d) { return d.DatePlusDays("U.Last", "-R.Limit"); },
       "(CAST(U.Last AS INTEGER) + (-R.Limit))",
       "DATEADD(day, (-R.Limit), CAST(CONVERT(CHAR(8), U.Last, 112) AS DATETIME))",
       "DATE_ADD(DATE(U.Last), INTERVAL (-R.Limit) DAY)"},
      {"same day", [&](auto& d) { return d.SameDay("Data", when); },
       "(Data >= 44260 AND Data < 44261)", "(Data >= '20210305' AND Data < '20210306')",
       "(Data >= '2021-03-05' AND Data < '2021-03-06')"},
      {"minutes", [](auto& d) { return d.MinutesAsTime("TimeRates.Minutes"); },
       "((TimeRates.Minutes) / 1440.0)", "DATEADD(mi,TimeRates.Minutes, '18991230 00:00:00')",
       "DATE_ADD('1899-12-30', INTERVAL TimeRates.Minutes MINUTE)"},
      {"money", [](auto& d) { return d.RoundMoney("Balance - ?"); }, "ROUND(Balance - ?, 4)",
       "ROUND(Balance - ?, 4)", "ROUND(Balance - ?, 4)"},
      {"length", [](auto& d) { return d.TextLength("ZoneCode"); }, "length(ZoneCode)",
       "LEN(ZoneCode)", "CHAR_LENGTH(ZoneCode)"},
      {"prefix", [](auto& d) { return d.StartsWith("'0039333'", "ZoneCode"); },
       "INSTR('0039333', ZoneCode) = 1", "CHARINDEX('|' + ZoneCode, '|' + '0039333') = 1",
       "INSTR('0039333', ZoneCode) = 1"},
      {"update from", [](auto& d) { return d.UpdateFrom("Users", "TimeRates", "A=1", "B=2"); },
       "UPDATE Users SET A=1 FROM TimeRates WHERE B=2",
       "UPDATE Users SET A=1 FROM Users, TimeRates WHERE B=2",
       "UPDATE Users, TimeRates SET A=1 WHERE B=2"},
      // The Access spelling of seed and schema statements.
      {"seed it's", [](auto& d) { return d.AdaptAccessSpelling("Values (\"it's\")"); },
       "Values ('it''s')", "Values ('it''s')", "Values ('it''s')"},
      {"seed [Password]",
       [](auto& d) { return d.AdaptAccessSpelling("Set [password]=\"[Password]\", x='y'"); },
       "Set password='[Password]', x='y'", "Set password='[Password]', x='y'",
       "Set password='[Password]', x='y'"},
      {"seed section sign and quotes",
       [](auto& d) { return d.AdaptAccessSpelling("(\"\xA7 \"\"q\"\" \\\")"); },
       "('\xA7 \"q\" \\')", "('\xA7 \"q\" \\')", "('\xA7 \"q\" \\\\')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(TSqlDialect(0)), c.embedded) << c.what;
    EXPECT_EQ(c.call(TSqlDialect(1)), c.sqlServer) << c.what;
    EXPECT_EQ(c.call(TSqlDialect(2)), c.mySql) << c.what;
  }
  // Unknown kinds speak the embedded dialect.
  EXPECT_EQ(TSqlDialect(7).QuoteSQLName("x"), "\"x\"");
}

TEST(SqlDialect, LiteralsIgnoreTheLocale) {
  test::ScopedCommaLocale italian;
  if (!italian.Why().empty()) GTEST_SKIP() << italian.Why();
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5");  // the comma locale is in force
  EXPECT_EQ(TSqlDialect(2).FloatToSQL(0.5, 2), "0.50");
  EXPECT_EQ(TSqlDialect(0).ValueToSQL(TDbValue(2.25)), "2.25");
  EXPECT_DOUBLE_EQ(TDbValue("12.75").AsFloat(), 12.75);
  EXPECT_DOUBLE_EQ(TDbValue("2021-03-05 14:07:09.5").AsDateTime(),
                   EncodeDateTime({2021, 3, 5, 14, 7, 9, 500}));
}

TEST(SqlDialect, RefusesNumbersThatAreNotNumbers) {
  EXPECT_THROW(TSqlDialect(0).FloatToSQL(std::nan(""), 2), EDatabaseError);
  EXPECT_THROW(TSqlDialect(2).ValueToSQL(TDbValue(HUGE_VAL)), EDatabaseError);
}

TEST(SqlDialect, EmbeddedNowIsTheProgramClock) {
  struct Fixed : Clock {
    TDateTime Now() override { return EncodeDateTime({2030, 1, 2, 3, 4, 5, 0}); }
    uint32_t TickCount() override { return 0; }
  } clock;
  SetClock(&clock);
  EXPECT_EQ(TSqlDialect(0).SQLNow(), TSqlDialect(0).DateTimeToSQL(clock.Now()));
  EXPECT_EQ(TSqlDialect(0).SQLCurrentDate(), "47485");
  SetClock(nullptr);
}

TEST(SqlDialect, FlagsReadOneWay) {
  EXPECT_TRUE(GetFieldBool(TDbValue(-1)));  // Access Yes
  EXPECT_TRUE(GetFieldBool(TDbValue(1)));
  EXPECT_FALSE(GetFieldBool(TDbValue(0)));
  EXPECT_TRUE(GetFieldBool(TDbValue()));  // null: a column added without a value
  EXPECT_FALSE(GetFieldBool(TDbValue("0")));
  EXPECT_FALSE(GetFieldBool(TDbValue("False")));
  TDbRecord r;
  SetFieldBool(r, "Disabled", true);
  EXPECT_EQ(r.FieldByName("disabled"), TDbValue(1));
}

}  // namespace
}  // namespace qw
