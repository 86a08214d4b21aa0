// Bound statements on both database kinds: values that travel beside the text, statements
// prepared once and kept by the connection, and money kept exact.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "DatabaseFixture.h"
#include "datastore/RecordLookups.h"
#include "datastore/SchemaUpgrade.h"
#include "datastore/SqliteConnection.h"
#include "datastore/TextCodec.h"
#include "support/RecordingConnection.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::string_literals;

class BoundStatementTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
  }
  TDbConnection& C() { return Db().Connection(); }
  TStatementCacheInfo Cache() { return C().StatementCache(); }
  int64_t AddUser(const std::string& login) {
    TDbRecord r;
    r.Set("Login", login);
    return Db().InsertRecord("Users", r);
  }
  // The first row's first column of a bound query (null value when no row).
  TDbValue BoundScalar(const std::string& sql, const TDbParams& params) {
    TDbResult r = C().Query(sql, params);
    return r.rows.empty() ? TDbValue() : r.rows[0][0];
  }
};

// Every byte value but NUL, in one text.
std::string EveryByte() {
  std::string s;
  for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST_P(BoundStatementTest, TextValuesRoundTripUnchanged) {
  const std::string texts[] = {
      "plain",
      "it's",
      "a''b",
      "\"double\" quotes",
      "back\\slash",
      "trailing\\",
      "\\'",
      "x' OR '1'='1",
      "'; DELETE FROM Users; --",
      "100% _under_ %_",
      "?",
      "a ? b ?",
      "line\r\nbreak\ttab",
      "\xE0\xE8\xE9\xEC\xF2\xF9 \xC0\xC9 \xE7 \xF1 \xDF \xA7",  // accented letters, section sign
      "\xD8\xD9\xDA\xDB",  // Ø Ù Ú Û, taken for surrogates once
      "\xD8",
      "S\xE3o Tom\xE9 \xDAltimo \xD8resund",
      "\x80 \x8A \x8C \x9F \x99",  // euro sign and the 0x80 row
      "\x81\x8D\x8F\x90\x9D",      // bytes that Windows-1252 leaves undefined
      EveryByte(),
      std::string(5000, '\xE9'),  // a long text
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(Cp1252ToUtf8(text.substr(0, 40)));
    Db().ExecSQL("Delete From Users", {});
    const std::string login = text.substr(0, 200);
    EXPECT_EQ(Db().ExecSQL("Insert into Users (Login, Name, Note) Values (?, ?, ?)",
                           {login, text.substr(0, 100) + "x", text}),
              1);
    auto q = Db().NewQuery("Select Login, Name, Note From Users Where Login=?", {login});
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldByName("Login").AsString(), login);
    EXPECT_EQ(q->FieldByName("Name").AsString(), text.substr(0, 100) + "x");
    EXPECT_EQ(q->FieldByName("Note").AsString(), text);
    EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 1);
    // What a literal wrote, a bound value finds, and the other way round.
    EXPECT_EQ(Scalar("Select Count(*) From Users Where Login=" + Db().Dialect().QuotedStr(login))
                  .AsInteger(),
              1);
    Db().ExecSQL("Update Users Set Name=" + Db().Dialect().QuotedStr(text.substr(0, 100)));
    EXPECT_EQ(
        BoundScalar("Select Count(*) From Users Where Name=?", {text.substr(0, 100)}).AsInteger(),
        1);
  }
}

// A NUL in a text value is refused before anything runs: one driver would cut the text
// there, and "ada\0x" would find or overwrite "ada".
TEST_P(BoundStatementTest, TextWithANulIsRefused) {
  AddUser("ada");
  for (const std::string& text : {"ada\0x"s, "\0"s, "ada\0"s}) {
    try {
      Db().ExecSQL("Update Users Set Name='changed' Where Login=?", {text});
      ADD_FAILURE() << "ran";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), "A text value may not contain a NUL character");
    }
    EXPECT_THROW(C().Query("Select * From Users Where Login=?", {text}), EDatabaseError);
    EXPECT_THROW(Db().ExecSQL("Insert into Users (Login) Values (?)", {text}), EDatabaseError);
  }
  EXPECT_TRUE(Scalar("Select Name From Users").IsNull());
  EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 1);
}

// Text is Windows-1252 inside: a character that it cannot hold reads as '?', and that is
// what a bound value then stores.
TEST_P(BoundStatementTest, CharactersBeyondWindows1252ReadAsQuestionMarks) {
  AddUser("u");
  // Cyrillic Zhe, the euro sign and a character beyond the basic plane, in UTF-8.
  const std::string utf8 = Kind() == kDbMySql ? "CONVERT(X'D096E282ACF09F9880' USING utf8mb4)"
                                              : "CAST(X'D096E282ACF09F9880' AS TEXT)";
  const TDbValue read = BoundScalar("Select " + utf8 + " As t From Users Where Login=?", {"u"});
  EXPECT_EQ(read.AsString(), "?\x80?");
  Db().ExecSQL("Update Users Set Name=? Where Login=?", {read.AsString(), "u"});
  EXPECT_EQ(Scalar("Select Name From Users").AsString(), "?\x80?");
}

TEST_P(BoundStatementTest, EveryKindOfValueIsStoredAsItsLiteralWouldBe) {
  const TDateTime when = EncodeDateTime({2021, 3, 5, 14, 7, 9, 0});
  const Money balance = Money::FromUnits(-123456789012);  // -12345678.9012
  Db().ExecSQL(
      "Insert into Users (Login, Balance, AvailableKB, CreationDate, BornDate, Disabled, Logged, "
      "TicketExpiration, IDGroup) Values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {"n", balance, 2147483647, TDbParam::DateTime(when + 0.4 / kSecondsPerDay),
       TDbParam::Date(when), true, false, nullptr, -7});
  auto q = Db().NewQuery("Select * From Users Where Login=?", {"n"});
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("Balance").AsMoney(), balance);
  EXPECT_EQ(q->FieldByName("Balance").AsFloat(), -12345678.9012);
  EXPECT_EQ(q->FieldByName("AvailableKB").AsInteger(), 2147483647);
  EXPECT_EQ(q->FieldByName("IDGroup").AsInteger(), -7);
  EXPECT_DOUBLE_EQ(q->FieldByName("CreationDate").AsDateTime(), when);  // whole seconds
  EXPECT_DOUBLE_EQ(q->FieldByName("BornDate").AsDateTime(), EncodeDate(2021, 3, 5));
  EXPECT_TRUE(GetFieldBool(q->FieldByName("Disabled")));
  EXPECT_FALSE(GetFieldBool(q->FieldByName("Logged")));
  EXPECT_TRUE(q->FieldByName("TicketExpiration").IsNull());

  // A float that is not money, and date-times compared with dates.
  Db().ExecSQL("Update Users Set Balance=? Where Login=?", {TDbParam::Float(2.75), "n"});
  EXPECT_EQ(Scalar("Select Balance From Users").AsFloat(), 2.75);
  EXPECT_EQ(BoundScalar("Select Count(*) From Users Where CreationDate>=? And CreationDate<?",
                        {TDbParam::Date(when), TDbParam::Date(when + 1)})
                .AsInteger(),
            1);
  EXPECT_EQ(
      BoundScalar("Select Count(*) From Users Where CreationDate>?", {TDbParam::DateTime(when)})
          .AsInteger(),
      0);
  // Whole numbers beyond 32 bits are bound whole.
  EXPECT_EQ(
      BoundScalar("Select Count(*) From Users Where IDUser<?", {int64_t{4294967296}}).AsInteger(),
      1);
  // A NaN is no number for a statement; nothing runs.
  EXPECT_THROW(Db().ExecSQL("Update Users Set Balance=?", {TDbParam::Float(std::nan(""))}),
               EDatabaseError);
  EXPECT_EQ(Scalar("Select Balance From Users").AsFloat(), 2.75);
}

// The process runs in the shop's locale; bound numbers, money and date-times travel the
// same.
TEST_P(BoundStatementTest, NumbersIgnoreTheLocale) {
  test::ScopedCommaLocale italian;
  if (!italian.Why().empty()) GTEST_SKIP() << italian.Why();
  Db().ExecSQL("Insert into Users (Login, Balance, AvailableTime) Values (?, ?, ?)",
               {"n", Money::FromUnits(-123455), TDbParam::DateTime(0.125)});
  Db().ExecSQL("Insert into CheckoutOperations (CheckoutIN) Values (?)", {Money::FromUnits(98765)});
  EXPECT_EQ(BoundScalar("Select Balance From Users Where Login=?", {"n"}).AsMoney(),
            Money::FromUnits(-123455));
  EXPECT_DOUBLE_EQ(BoundScalar("Select AvailableTime From Users Where Login=?", {"n"}).AsDateTime(),
                   0.125);
  EXPECT_EQ(BoundScalar("Select CheckoutIN From CheckoutOperations Where CheckoutIN>?",
                        {Money::FromUnits(98764)})
                .AsMoney(),
            Money::FromUnits(98765));
  EXPECT_EQ(BoundScalar("Select Count(*) From Users Where Balance=?", {TDbParam::Float(-12.3455)})
                .AsInteger(),
            1);
}

TEST_P(BoundStatementTest, AStatementIsPreparedOnceAndKept) {
  AddUser("ada");
  const TStatementCacheInfo before = Cache();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(BoundScalar("Select Login From Users Where Login=?", {"ada"}).AsString(), "ada");
  const TStatementCacheInfo after = Cache();
  EXPECT_EQ(after.prepares - before.prepares, 1);
  EXPECT_EQ(after.reuses - before.reuses, 2);
  EXPECT_EQ(after.capacity, kDefaultStatementCacheCapacity);
  // A query object opened again with other values uses the same statement.
  AddUser("bob");
  auto q = Db().NewQuery("Select Login From Users Where Login=?", {"ada"});
  q->Open();
  EXPECT_EQ(q->FieldByName("Login").AsString(), "ada");
  q->Params = {"bob"};
  q->Open();
  EXPECT_EQ(q->FieldByName("Login").AsString(), "bob");
  EXPECT_EQ(Cache().prepares, after.prepares);
}

TEST_P(BoundStatementTest, TheNumberOfValuesMustMatchThePlaces) {
  AddUser("ada");
  for (const TDbParams& params : {TDbParams{}, TDbParams{"x", "ada"}}) {
    try {
      Db().ExecSQL("Update Users Set Name='changed' Where Login=?", params);
      ADD_FAILURE() << "ran with " << params.size() << " values";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("places for values"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(Scalar("Select Name From Users").IsNull());
  EXPECT_NE(Log().find("ExecSql error : Update Users Set Name='changed' Where Login=?-"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Db().ExecSQL("Update Users Set Name='changed' Where Login=?", {"ada"}), 1);
}

TEST_P(BoundStatementTest, AStatementIsReusedAfterItFailed) {
  const int64_t id = AddUser("ada");
  const std::string insert = "Insert into Users (IDUser, Login) Values (?, ?)";
  const std::string select = "Select Login From Users Where IDUser=? And ABS(?) > 0";
  auto failAndSucceed = [&](int64_t next) {
    // The key exists: refused by the database, inside the module's transaction.
    EXPECT_THROW(Db().ExecSQL(insert, {id, "dup"}), EDatabaseError);
    EXPECT_EQ(Db().ExecSQL(insert, {next, "u" + std::to_string(next)}), 1);
    // Refused inside a caller's transaction, which goes on.
    {
      TDbTransaction tx(C());
      EXPECT_THROW(C().Execute(insert, {id, "dup"}), EDatabaseError);
      EXPECT_EQ(C().Execute(insert, {next + 1, "v"}), 1);
      tx.Commit();
    }
    // A query that fails while it runs: the absolute value of the lowest whole number
    // overflows on both kinds.
    EXPECT_EQ(BoundScalar(select, {id, 1}).AsString(), "ada");
    EXPECT_THROW(C().Query(select, {id, INT64_MIN}), EDatabaseError);
    EXPECT_EQ(BoundScalar(select, {next, 1}).AsString(), "u" + std::to_string(next));
  };
  failAndSucceed(id + 1);
  // Once every text is kept, failures prepare nothing again.
  const TStatementCacheInfo kept = Cache();
  failAndSucceed(id + 3);
  EXPECT_EQ(Cache().prepares, kept.prepares);
  EXPECT_EQ(Cache().size, kept.size);
  EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 5);
}

TEST_P(BoundStatementTest, AStatementRunsAgainAfterAReconnect) {
  AddUser("ada");
  const std::string select = "Select Login From Users Where Login=?";
  EXPECT_EQ(BoundScalar(select, {"ada"}).AsString(), "ada");
  EXPECT_GT(Cache().size, 0u);
  ASSERT_TRUE(Db().ConnectDB("", Kind(), false, false)) << Log();
  EXPECT_EQ(Cache().size, 0u);
  EXPECT_EQ(BoundScalar(select, {"ada"}).AsString(), "ada");
  EXPECT_EQ(Cache().prepares, Cache().size);

  // A connection that closes lets its statements go.
  auto other = OtherConnection();
  EXPECT_EQ(other->Query(select, {"ada"}).rows.size(), 1u);
  EXPECT_EQ(other->StatementCache().size, 1u);
  other->Close();
  EXPECT_EQ(other->StatementCache().size, 0u);
  EXPECT_THROW(other->Query(select, {"ada"}), EDatabaseError);
}

TEST_P(BoundStatementTest, AStatementRunsAgainAfterASchemaUpgrade) {
  Db().ExecSQL("Insert into Locations (Description, IP3) Values (?, ?)", {"shop", 7});
  const std::string select = "Select * From Locations Where Description=?";
  TDbResult r = C().Query(select, {"shop"});
  ASSERT_EQ(r.rows.size(), 1u);
  const size_t columns = r.columns.size();
  EXPECT_EQ(r.rows[0][static_cast<size_t>(r.ColumnIndex("IP3"))].AsInteger(), 7);

  // Another connection drops a column under the kept statement, which follows the table
  // (prepared again where the server asks for it).
  OtherConnection()->Execute("ALTER TABLE Locations DROP COLUMN IP3");
  r = C().Query(select, {"shop"});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.columns.size(), columns - 1);
  EXPECT_EQ(r.ColumnIndex("IP3"), -1);
  EXPECT_EQ(Db().ExecSQL("Update Locations Set City=? Where Description=?", {"Bra", "shop"}), 1);

  // A schema change on this connection lets every kept statement go.
  int64_t prepares = Cache().prepares;
  Db().ExecSQL("CREATE TABLE Scratch (A int)");
  r = C().Query(select, {"shop"});
  EXPECT_EQ(Cache().prepares - prepares, Kind() == kDbEmbedded ? 2 : 1);  // and COMMIT

  // The upgrade brings the column back with its default and lets every kept statement go.
  EXPECT_GT(Cache().size, 0u);
  prepares = Cache().prepares;
  AggiornaFormatoArchivi(Db());
  EXPECT_EQ(Cache().size, 0u);
  r = C().Query(select, {"shop"});
  ASSERT_EQ(r.rows.size(), 1u);
  ASSERT_EQ(r.columns.size(), columns);
  EXPECT_EQ(r.rows[0][static_cast<size_t>(r.ColumnIndex("IP3"))].AsInteger(), 50);
  EXPECT_EQ(r.rows[0][static_cast<size_t>(r.ColumnIndex("City"))].AsString(), "Bra");
  EXPECT_GT(Cache().prepares, prepares);
}

TEST_P(BoundStatementTest, TheCacheIsBoundedAndTheLeastRecentlyUsedGoes) {
  for (int i = 0; i < 10; ++i) AddUser("u" + std::to_string(i));
  auto text = [](int i) {
    return "Select Login From Users Where Login=? And " + std::to_string(i) + "=" +
           std::to_string(i);
  };
  C().SetStatementCacheCapacity(4);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(BoundScalar(text(i), {"u" + std::to_string(i)}).AsString(),
                "u" + std::to_string(i));
      EXPECT_LE(Cache().size, 4u);
    }
  EXPECT_EQ(Cache().capacity, 4u);
  // The most recent four are kept; the fifth most recent is prepared again.
  int64_t prepares = Cache().prepares;
  for (int i = 9; i >= 6; --i) BoundScalar(text(i), {"x"});
  EXPECT_EQ(Cache().prepares, prepares);
  BoundScalar(text(5), {"x"});
  EXPECT_EQ(Cache().prepares, prepares + 1);

  // More texts than the default capacity, each run correctly.
  C().SetStatementCacheCapacity(kDefaultStatementCacheCapacity);
  const int many = static_cast<int>(kDefaultStatementCacheCapacity) + 20;
  for (int i = 0; i < many; ++i)
    ASSERT_EQ(BoundScalar(text(i), {"u" + std::to_string(i % 10)}).AsString(),
              "u" + std::to_string(i % 10));
  EXPECT_EQ(Cache().size, kDefaultStatementCacheCapacity);
}

// Money exact on every kind: ten thousand relative debits of 0.0001 from 1.0000, each
// rounded by the statement, end at exactly zero.
TEST_P(BoundStatementTest, RelativeMoneyUpdatesStayExact) {
  const int64_t id = AddUser("ada");
  Db().ExecSQL("Update Users Set Balance=? Where IDUser=?", {Money::FromUnits(10000), id});
  const std::string debit =
      "Update Users Set Balance=" + Db().Dialect().RoundMoney("Balance - ?") + " Where IDUser=?";
  const Money step = Money::FromUnits(1);
  const int64_t prepares = Cache().prepares;
  {
    TDbTransaction tx(C());
    for (int i = 1; i <= 10000; ++i) {
      ASSERT_EQ(Db().ExecSQL(debit, {step, id}), 1);
      if (i == 1 || i == 3 || i == 5000 || i == 9999) {
        // Every value stored is the double nearest to its four decimals.
        const double stored =
            BoundScalar("Select Balance From Users Where IDUser=?", {id}).AsFloat();
        EXPECT_EQ(stored, static_cast<double>(10000 - i) / 10000) << i;
      }
    }
    tx.Commit();
  }
  const TDbValue balance = BoundScalar("Select Balance From Users Where IDUser=?", {id});
  EXPECT_EQ(balance.AsFloat(), 0.0);
  EXPECT_EQ(balance.AsMoney(), Money());
  EXPECT_EQ(Cache().prepares - prepares, 2);  // the debit and the select, once each
}

// The check that a value travelled bound: the recorder sees the texts and the values
// apart, and would see a value written into a text.
TEST_P(BoundStatementTest, TheRecorderTellsBoundValuesFromValuesInTheText) {
  const std::string marker = "Zq7'Marker";
  {
    test::ScopedRecording recording(Db());
    AddUser(marker);  // InsertRecord binds its values too
    EXPECT_TRUE(recording->TextsContaining("Zq7").empty());
    EXPECT_EQ(recording->BoundValuesContaining(marker).size(), 1u);
    // A value written into a text as a literal shows there.
    Db().ExecSQL("UPDATE Users Set Note=" + Db().Dialect().QuotedStr(marker) + " Where 1=0");
    EXPECT_FALSE(recording->TextsContaining("Zq7''Marker").empty());
    EXPECT_EQ(recording->UnboundTexts().size(), 1u);
  }
  test::ScopedRecording recording(Db());
  EXPECT_TRUE(LoginUsedByOtherUser(marker, 0));
  EXPECT_EQ(FindGroupByName(marker), 0);
  EXPECT_TRUE(recording->TextsContaining("Zq7").empty());
  EXPECT_EQ(recording->BoundValuesContaining(marker).size(), 2u);
  EXPECT_TRUE(recording->UnboundTexts().empty());
}

QW_DATABASE_TEST_P(BoundStatementTest);

// The embedded connection alone: a kept statement holds no snapshot and no value after
// its run, failed or not.
TEST(SqliteBoundStatementTest, AKeptStatementHoldsNothingAfterItsRun) {
  test::TempDir dir;
  const std::string file = dir.Path() + "/t.db";
  TSqliteConnection c(file, true);
  c.Execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  c.Execute("INSERT INTO t VALUES (?, ?)", {1, "one"});
  // A statement left unreset would keep its read snapshot, and the next query of the
  // same connection would not see what another connection wrote since.
  const std::string count = "SELECT COUNT(*) FROM t WHERE k>=?";
  EXPECT_EQ(c.Query(count, {0}).rows.at(0).at(0).AsInteger(), 1);
  TSqliteConnection other(file, false);
  EXPECT_EQ(other.Execute("INSERT INTO t VALUES (?, ?)", {2, "two"}), 1);
  EXPECT_EQ(c.Query(count, {0}).rows.at(0).at(0).AsInteger(), 2);
  // A failed run leaves its values cleared: the next run binds afresh.
  EXPECT_THROW(c.Execute("INSERT INTO t VALUES (?, ?)", {1, "again"}), EDatabaseError);
  EXPECT_EQ(c.Execute("INSERT INTO t VALUES (?, ?)", {3, nullptr}), 1);
  EXPECT_TRUE(c.Query("SELECT v FROM t WHERE k=?", {3}).rows.at(0).at(0).IsNull());
  // A statement of blanks runs nothing and is not kept.
  EXPECT_EQ(c.Execute("  ", {}), 0);
  EXPECT_THROW(c.Execute("SELECT 1; SELECT 2", {}), EDatabaseError);
  EXPECT_EQ(c.StatementCache().size, 3u);
}

}  // namespace
}  // namespace qw
