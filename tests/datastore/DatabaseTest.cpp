#include <sys/stat.h>

#include <cmath>

#include "DatabaseFixture.h"
#include "datastore/RecordLookups.h"
#include "datastore/SchemaCatalogue.h"
#include "platform/CrashHandler.h"

namespace qw {
namespace {

using test::DatabaseTest;

TEST_P(DatabaseTest, StartCreatesEveryTableAndColumn) {
  Start();
  for (const TTableDef& t : SchemaCatalogue()) {
    std::string columns = t.key;
    for (const TColumnDef& c : t.columns) columns += ", " + Db().Dialect().QuoteSQLName(c.name);
    EXPECT_NO_THROW(Db().NewQuery("Select " + columns + " From " + t.name)->Open()) << t.name;
  }
  if (Kind() == kDbEmbedded) {
    for (const char* file : {kEmbeddedMainFile, kEmbeddedSessionsFile}) {
      struct stat st {};
      ASSERT_EQ(::stat((Db().Settings().AccessDataPathname + "/" + file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  // A second start finds everything in place.
  Db().CloseConnection();
  Start();
  EXPECT_EQ(data_.Log(), "");
}

// Every kind of value goes in through the literal helpers and comes back unchanged; no
// value changes what the statement means.
TEST_P(DatabaseTest, LiteralsRoundTrip) {
  Start();
  const std::string texts[] = {
      "plain",
      "it's",
      "a''b",
      "back\\slash",
      "trailing\\",
      "\\'",
      "\xA7",                                                   // §
      "\xE0\xE8\xE9\xEC\xF2\xF9 \xC0\xC9 \xE7 \xF1 \xDF \x80",  // accents, euro sign
      "\xD8\xD9\xDA\xDB end",                                   // the MySQL driver's pitfall
      "x' OR '1'='1",
      "'; DELETE FROM Users; --",
      "a\\'; DROP TABLE Users; -- \xA7\xE9",
      "\"double\" quotes",
      "%_* [x]",
      "line\r\nbreak\ttab",
      "",
  };
  for (const std::string& text : texts) {
    Db().ExecSQL("Delete From Users");
    Db().ExecSQL("Insert into Users (Login, Name, Note) Values (" + Db().Dialect().QuotedStr(text) +
                 ", " + Db().Dialect().QuotedStr(text + "x") + ", " +
                 Db().Dialect().QuotedStr(text) + ")");
    auto q = Db().NewQuery("Select Login, Name, Note From Users Where Login=" +
                           Db().Dialect().QuotedStr(text));
    q->Open();
    ASSERT_FALSE(q->Eof()) << text;
    EXPECT_EQ(q->FieldByName("login").AsString(), text);
    EXPECT_EQ(q->FieldByName("NAME").AsString(), text + "x");
    EXPECT_EQ(q->FieldByName("Note").AsString(), text);
    EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 1) << text;
  }

  Db().ExecSQL("Delete From Users");
  TDateTime when = EncodeDateTime({2021, 3, 5, 14, 7, 9, 0});
  Money balance = Money::FromUnits(123456789012);  // 12345678.9012
  Db().ExecSQL(
      "Insert into Users (Login, Balance, AvailableKB, CreationDate, BornDate, Disabled, "
      "Logged, TicketExpiration) Values ('n', " +
      Db().Dialect().FloatToSQL(balance) + ", " + Db().Dialect().FloatToSQL(2.75, 0) + ", " +
      Db().Dialect().DateTimeToSQL(when) + ", " + Db().Dialect().DateToSQL(when) + ", " +
      Db().Dialect().BoolToSQL(true) + ", " + Db().Dialect().BoolToSQL(false) + ", NULL)");
  auto q = Db().NewQuery("Select * From Users");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Balance").AsMoney(), balance);
  EXPECT_EQ(q->FieldByName("AvailableKB").AsInteger(), 3);  // "3": fixed notation, rounded
  EXPECT_DOUBLE_EQ(q->FieldByName("CreationDate").AsDateTime(), when);
  EXPECT_DOUBLE_EQ(q->FieldByName("BornDate").AsDateTime(), EncodeDate(2021, 3, 5));
  EXPECT_TRUE(GetFieldBool(q->FieldByName("Disabled")));
  EXPECT_FALSE(GetFieldBool(q->FieldByName("Logged")));
  EXPECT_TRUE(q->FieldByName("TicketExpiration").IsNull());
  EXPECT_TRUE(GetFieldBool(q->FieldByName("TicketExpiration")));  // null reads as true

  // Now and today in the kind's spelling.
  Db().ExecSQL("Update Users Set CreationDate=" + Db().Dialect().SQLNow() +
               ", FlatEndDate=" + Db().Dialect().SQLCurrentDate());
  q->Open();
  EXPECT_NEAR(q->FieldByName("CreationDate").AsDateTime(), Now(), 60.0 / 86400);
  EXPECT_DOUBLE_EQ(q->FieldByName("FlatEndDate").AsDateTime(), Date());

  // Identifiers that are reserved words.
  Db().ExecSQL("Insert into TimeRates (Description, " + Db().Dialect().QuoteSQLName("Limit") +
               ") Values ('t', 2)");
  EXPECT_EQ(
      Scalar("Select " + Db().Dialect().QuoteSQLName("Limit") + " From TimeRates").AsInteger(), 2);
  Db().ExecSQL("Insert into VoIPCarrier (Name, " + Db().Dialect().QuoteSQLName("Default") +
               ") Values ('c', 1)");
  EXPECT_TRUE(GetFieldBool(
      Scalar("Select " + Db().Dialect().QuoteSQLName("Default") + " From VoIPCarrier")));
}

TEST_P(DatabaseTest, SharedFormsRunOnTheDatabase) {
  Start();
  TSqlDialect d = Db().Dialect();
  TDateTime start = EncodeDateTime({2024, 2, 28, 18, 0, 0, 0});
  int64_t id = Db().InsertRecord("Sessions", [&] {
    TDbRecord r;
    r.Set("IDUser", 7);
    r.Set("StartDate", TDbValue::FromDateTime(start));
    return r;
  }());
  std::string where = " Where IDSession=" + std::to_string(id);

  // Appending to a null log keeps every piece.
  Db().ExecSQL("Update Sessions Set Log=" + d.AppendText("Log", Db().Dialect().QuotedStr("a\xA7")) +
               where);
  Db().ExecSQL("Update Sessions Set Log=" + d.AppendText("Log", Db().Dialect().QuotedStr("b\\")) +
               where);
  EXPECT_EQ(Scalar("Select Log From Sessions" + where).AsString(),
            "a\xA7"
            "b\\");

  Db().ExecSQL("Update Sessions Set EndDate=" + d.DateAddDays("StartDate", "1.5") + where);
  EXPECT_NEAR(Scalar("Select EndDate From Sessions" + where).AsDateTime(), start + 1.5, 1e-6);

  EXPECT_EQ(
      Scalar("Select Count(*) From Sessions Where " + d.SameDay("StartDate", start)).AsInteger(),
      1);
  EXPECT_EQ(Scalar("Select Count(*) From Sessions Where " + d.SameDay("StartDate", start + 1))
                .AsInteger(),
            0);
  EXPECT_EQ(
      Scalar("Select Count(*) From Sessions Where " + d.SameDay("EndDate", start + 2)).AsInteger(),
      1);

  // The day of 28 February 2024 at 18:00 plus one day is the leap day, whatever the time;
  // plus two it is 1 March, compared with date literals of the program.
  auto countDay = [&](const std::string& days, TDateTime day, const char* op) {
    return Scalar("Select Count(*) From Sessions Where " + d.DatePlusDays("StartDate", days) + op +
                  d.DateToSQL(day) + " AND IDSession=" + std::to_string(id))
        .AsInteger();
  };
  EXPECT_EQ(countDay("1", EncodeDate(2024, 2, 29), "="), 1);
  EXPECT_EQ(countDay("2", EncodeDate(2024, 3, 1), "="), 1);
  EXPECT_EQ(countDay("-(-2)", EncodeDate(2024, 3, 1), "<="), 1);
  EXPECT_EQ(countDay("2", EncodeDate(2024, 2, 29), "<="), 0);
  EXPECT_EQ(countDay("0", EncodeDate(2024, 2, 28), "="), 1);

  Db().ExecSQL("Insert into Users (Login, Name) Values ('u', " +
               Db().Dialect().QuotedStr("\xA7\xE9z") + ")");
  Db().ExecSQL("Update Users Set AvailableTime=" + d.MinutesAsTime("90"));
  EXPECT_NEAR(Scalar("Select AvailableTime From Users").AsDateTime(), 90.0 / 1440, 1e-9);
  EXPECT_EQ(Scalar("Select " + d.TextLength("Name") + " From Users").AsInteger(), 3);
  EXPECT_EQ(Scalar("Select Count(*) From Users Where " +
                   d.StartsWith(Db().Dialect().QuotedStr("\xA7\xE9z!"), "Name"))
                .AsInteger(),
            1);
  EXPECT_EQ(Scalar("Select Count(*) From Users Where " +
                   d.StartsWith(Db().Dialect().QuotedStr("z\xA7\xE9"), "Name"))
                .AsInteger(),
            0);

  Db().ExecSQL("Insert into Sessions (IDUser) Values (8)");
  auto first = Db().NewQuery("Select " + d.TopPrefix(1) +
                             "IDUser From Sessions Order By IDSession" + d.LimitSuffix(1));
  first->Open();
  EXPECT_EQ(first->RecordCount(), 1u);
  EXPECT_EQ(first->FieldByName("IDUser").AsInteger(), 7);

  // An update that reads a second table: the subscription reset's shape.
  Db().ExecSQL("Insert into TimeRates (Minutes) Values (45)");
  int64_t rate = Scalar("Select Max(IDTimeRate) From TimeRates").AsInteger();
  Db().ExecSQL("Update Users Set IDCurrentSubscription=" + std::to_string(rate));
  Db().ExecSQL(d.UpdateFrom("Users", "TimeRates",
                            "AvailableTime=" + d.MinutesAsTime("TimeRates.Minutes"),
                            "Users.IDCurrentSubscription=TimeRates.IDTimeRate"));
  EXPECT_NEAR(Scalar("Select AvailableTime From Users").AsDateTime(), 45.0 / 1440, 1e-9);
}

TEST_P(DatabaseTest, ExecSqlFailureRollsBackRaisesAndLogs) {
  Start();
  Db().ExecSQL("Insert into Users (IDUser, Login) Values (1, 'one')");
  Db().ExecSQL("Insert into Users (IDUser, Login) Values (2, 'two')");
  // Inserts two rows, then fails on a duplicate key; a password value rides along.
  std::string failing =
      "Insert into Users (IDUser, Login, Password) Select IDUser + 10, Login, 's3cr\xE9t-pw' "
      "From Users Union All Select 1, 'dup', 's3cr\xE9t-pw'";
  {
    TDbTransaction outer(Db().Connection());
    Db().ExecSQL("Insert into Users (IDUser, Login) Values (3, 'three')");
    EXPECT_THROW(Db().ExecSQL(failing), EDatabaseError);
    outer.Commit();
  }
  EXPECT_FALSE(Db().Connection().InTransaction());
  EXPECT_THROW(Db().ExecSQL(failing), EDatabaseError);
  // What another connection sees: the good rows committed, nothing of the failed ones.
  auto other = OtherConnection();
  TDbResult r = other->Query("Select IDUser From Users Order By IDUser");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[2][0].AsInteger(), 3);

  std::string log = data_.Log();
  EXPECT_NE(log.find("ExecSql error : Insert into Users (IDUser, Login, Password) Select IDUser + "
                     "10, Login, '***' From Users Union All Select 1, 'dup', '***'- "
                     "EDatabaseError:"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  std::string context = CrashExtraInfo();
  EXPECT_NE(context.find("Union All Select 1, 'dup', '***'"), std::string::npos);
  EXPECT_EQ(context.find("s3cr"), std::string::npos);
}

TEST_P(DatabaseTest, TransactionsNestThroughSavepoints) {
  Start();
  TDbConnection& c = Db().Connection();
  {
    TDbTransaction outer(c);
    Db().ExecSQL("Insert into Groups (Name) Values ('kept')");
    {
      TDbTransaction inner(c);
      Db().ExecSQL("Insert into Groups (Name) Values ('undone')");
      EXPECT_EQ(c.TransactionDepth(), 2);
    }  // rolled back
    outer.Commit();
  }
  {
    TDbTransaction abandoned(c);
    Db().ExecSQL("Insert into Groups (Name) Values ('abandoned')");
  }
  auto other = OtherConnection();
  TDbResult r = other->Query("Select Name From Groups");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].AsString(), "kept");
}

TEST_P(DatabaseTest, InsertRecordGivesTheNewKey) {
  Start();
  TDbRecord user;
  InitNewUserDefaults(user);
  user.Set("Login", "new\xE9");
  int64_t first = Db().InsertRecord("Users", user);
  user.Set("Login", "second");
  int64_t second = Db().InsertRecord("Users", user);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_GT(Db().InsertRecord("Groups", TDbRecord()), 0);

  auto q = Db().NewQuery("Select * From Users Where IDUser=" + std::to_string(first));
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Login").AsString(), "new\xE9");
  // A new account expires seven days after the day of its creation.
  EXPECT_DOUBLE_EQ(q->FieldByName("AccountExpiration").AsDateTime(), Date() + 7);
  EXPECT_DOUBLE_EQ(q->FieldByName("FlatStartingDate").AsDateTime(), Date());
  EXPECT_TRUE(q->FieldByName("TicketExpiration").IsNull());
  EXPECT_EQ(q->FieldByName("TransfersLog").AsString(), "");
  EXPECT_FALSE(q->FieldByName("TransfersLog").IsNull());
  EXPECT_TRUE(GetFieldBool(q->FieldByName("WIFIAccess")));
  EXPECT_TRUE(GetFieldBool(q->FieldByName("DisableWIFIPostPaid")));
  for (const char* flag : {"Sold", "Transfer", "RegisteredBySMS", "Disabled",
                           "AccountWithExpiration", "SubscriptionWithExpiration"})
    EXPECT_FALSE(GetFieldBool(q->FieldByName(flag))) << flag;
  EXPECT_EQ(q->FieldByName("IDDocumentType").AsInteger(), 1);
  EXPECT_EQ(q->FieldByName("UserType").AsInteger(), 0);
  EXPECT_EQ(q->FieldByName("Balance").AsMoney(), Money());
}

TEST_P(DatabaseTest, QueriesReadFieldsWithoutRegardToCase) {
  Start();
  Db().ExecSQL("Insert into Groups (Name) Values ('g')");
  auto q = Db().NewQuery("Select IDGroup, Name From Groups");
  EXPECT_TRUE(q->Eof());  // not open yet
  q->Open();
  EXPECT_EQ(q->FieldByName("idgroup").AsInteger(), q->FieldByName("IDGROUP").AsInteger());
  EXPECT_THROW(q->FieldByName("Nope"), EDatabaseError);
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_THROW(q->FieldByName("Name"), EDatabaseError);
  EXPECT_THROW(Db().NewQuery("Select Nope From Groups")->Open(), EDatabaseError);
  EXPECT_TRUE(Db().FieldExists("Groups", "name"));
  EXPECT_FALSE(Db().FieldExists("Groups", "Nope"));
  EXPECT_FALSE(Db().FieldExists("NoTable", "Name"));
  EXPECT_FALSE(Db().DBInTransaction());
}

TEST_P(DatabaseTest, AdoExecuteAdaptsTheAccessSpelling) {
  Start();
  EXPECT_TRUE(Db().AdoExecute(
      "Insert into Users (Login, [Password], Name, CreationDate) Values (\"it's\", \"p\\w\", "
      "\"\xA7 \"\"q\"\" \xE9\", " +
      Db().Dialect().DateTimeToSeedSQL(EncodeDateTime({2020, 1, 2, 3, 4, 5, 0})) + ")"));
  auto q = Db().NewQuery("Select * From Users");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Login").AsString(), "it's");
  EXPECT_EQ(q->FieldByName("Password").AsString(), "p\\w");
  EXPECT_EQ(q->FieldByName("Name").AsString(), "\xA7 \"q\" \xE9");
  EXPECT_DOUBLE_EQ(q->FieldByName("CreationDate").AsDateTime(),
                   EncodeDateTime({2020, 1, 2, 3, 4, 5, 0}));
  // A failing statement is logged at level 1 and skipped.
  EXPECT_FALSE(Db().AdoExecute("Insert into NoSuchTable (A) Values (\"x\")"));
  EXPECT_NE(data_.Log().find("EDatabaseError error raised, with message : "), std::string::npos);
  EXPECT_NE(data_.Log().find("\",\"1\"\r\n"), std::string::npos);
}

// The process runs in the shop's locale; numbers still travel with ".".
TEST_P(DatabaseTest, NumbersIgnoreTheLocale) {
  Start();
  test::ScopedCommaLocale italian;
  if (!italian.Why().empty()) GTEST_SKIP() << italian.Why();
  Db().ExecSQL("Insert into Users (Login, Balance, AvailableTime) Values ('n', " +
               Db().Dialect().FloatToSQL(Money::FromUnits(-123455)) + ", " +
               Db().Dialect().DateTimeToSQL(0.125) + ")");
  Db().ExecSQL("Insert into CheckoutOperations (CheckoutIN) Values (" +
               Db().Dialect().FloatToSQL(Money::FromUnits(98765)) + ")");
  EXPECT_EQ(Scalar("Select Balance From Users").AsMoney(), Money::FromUnits(-123455));
  EXPECT_DOUBLE_EQ(Scalar("Select AvailableTime From Users").AsDateTime(), 0.125);
  EXPECT_EQ(Scalar("Select CheckoutIN From CheckoutOperations").AsMoney(), Money::FromUnits(98765));
  EXPECT_DOUBLE_EQ(Scalar("Select Sum(Balance) / 2 From Users").AsFloat(), -6.17275);
}

QW_DATABASE_TEST_P(DatabaseTest);

}  // namespace
}  // namespace qw
