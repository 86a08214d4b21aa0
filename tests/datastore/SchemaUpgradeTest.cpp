#include <functional>

#include "DatabaseFixture.h"
#include "datastore/FailingConnection.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/SchemaUpgrade.h"

namespace qw {
namespace {

using test::DatabaseTest;

class SchemaUpgradeTest : public DatabaseTest {
 protected:
  // Turns the new database into one of an older version, with two Locations rows.
  void MakeOlderSchema() {
    TDbConnection& c = Db().Connection();
    for (const char* column : {"SeparateLanWiFi", "DefaultHotspotInterface", "IP3"})
      c.Execute(std::string("ALTER TABLE Locations DROP COLUMN ") + column);
    if (Kind() == kDbMySql) {
      c.Execute("ALTER TABLE Receipts MODIFY COLUMN TaxRate1 decimal(4,4)");
      c.Execute("ALTER TABLE Receipts MODIFY COLUMN TaxRate2 decimal(4,4)");
      c.Execute("ALTER TABLE Receipts CHANGE COLUMN ReceiptNumber PortNumber int");
      // Older databases kept the workstation's drive choice as a flag.
      c.Execute("ALTER TABLE Users MODIFY COLUMN ClearChoiceDriveUser bit(1) DEFAULT b'0'");
    } else {
      c.Execute("ALTER TABLE Servers RENAME COLUMN Name TO Nome");
      c.Execute("ALTER TABLE Servers RENAME COLUMN Address TO Indirizzo");
      c.Execute("ALTER TABLE Servers RENAME COLUMN Code TO Codice");
      c.Execute("ALTER TABLE Workstations ADD COLUMN LastIamAlivesssssssssSent DATETIME");
    }
    // Indexes that older databases did not have.
    if (Kind() == kDbMySql) {
      c.Execute("DROP INDEX `IX_Users_MobilePhone` ON Users");
      c.Execute("DROP INDEX `IX_Sessions_MacAddress` ON Sessions");
    } else {
      c.Execute("DROP INDEX \"IX_Users_MobilePhone\"");
      c.Execute("DROP INDEX \"SessionsDB\".\"IX_Sessions_MacAddress\"");
    }
    ASSERT_FALSE(HasIndex("Users", "IX_Users_MobilePhone"));
    c.Execute("DROP TABLE PaymentNotifications");
    c.Execute("Delete From Locations");
    c.Execute("Insert into Locations (Description) Values ('a')");
    c.Execute("Insert into Locations (Description) Values ('b')");
    c.Execute("Insert into CheckoutOperations (IDOperator) Values (-1)");
  }

  bool HasIndex(const std::string& table, const std::string& name) {
    std::string sql =
        Kind() == kDbMySql
            ? "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
              "DATABASE() AND LOWER(TABLE_NAME) = LOWER('" +
                  table + "') AND INDEX_NAME = '" + name + "'"
            : "SELECT name FROM " + std::string(table == "Sessions" ? "SessionsDB." : "") +
                  "sqlite_master WHERE type = 'index' AND name = '" + name + "'";
    return !Scalar(sql).IsNull();
  }

  // A Locations row added with its description alone gets the same values on every
  // database, fresh or upgraded.
  void ExpectNewLocationDefaults() {
    Db().ExecSQL("Insert into Locations (Description) Values ('new')");
    auto q = Db().NewQuery("Select * From Locations Where Description = 'new'");
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldByName("SeparateLanWiFi").AsInteger(), 1);
    EXPECT_EQ(q->FieldByName("IP3").AsInteger(), 50);
    Db().ExecSQL("Delete From Locations Where Description = 'new'");
  }

  void ExpectCurrentSchema() {
    // The payment provider's transactions, each kept once.
    EXPECT_TRUE(Db().FieldExists("PaymentNotifications", "TxnId"));
    EXPECT_TRUE(HasIndex("PaymentNotifications", "IX_PaymentNotifications_TxnId"));
    // The lookups by equality of every login and frame have their indexes.
    for (const auto& [table, index] :
         {std::pair<std::string, std::string>{"Users", "IX_Users_MobilePhone"},
          {"Users", "IX_Users_Login"},
          {"Sessions", "IX_Sessions_MacAddress"},
          {"Workstations", "IX_Workstations_IP"},
          {"Workstations", "IX_Workstations_ComputerName"}})
      EXPECT_TRUE(HasIndex(table, index)) << index;
    for (const TTableDef& t : SchemaCatalogue()) {
      for (const TColumnDef& c : t.columns)
        EXPECT_TRUE(Db().FieldExists(t.name, Db().Dialect().QuoteSQLName(c.name)))
            << t.name << "." << c.name;
    }
    EXPECT_FALSE(Db().FieldExists("Workstations", "LastIamAlivesssssssssSent"));
    EXPECT_FALSE(Db().FieldExists("Receipts", "PortNumber"));
    auto q = Db().NewQuery("Select * From Locations Order By IDLocation");
    q->Open();
    ASSERT_EQ(q->RecordCount(), 2u);
    for (; !q->Eof(); q->Next()) {
      EXPECT_TRUE(GetFieldBool(q->FieldByName("SeparateLanWiFi")));
      EXPECT_EQ(q->FieldByName("SeparateLanWiFi").AsInteger(), 1);
      EXPECT_EQ(q->FieldByName("IP3").AsInteger(), 50);
      EXPECT_TRUE(q->FieldByName("DefaultHotspotInterface").IsNull());
    }
    EXPECT_EQ(Scalar("Select IDOperator From CheckoutOperations").AsInteger(), 1);
    // Tax rates of 1 or more fit.
    Db().ExecSQL("Delete From Receipts");
    Db().ExecSQL("Insert into Receipts (TaxRate1, TaxRate2, ReceiptNumber) Values (22.5, 1, 7)");
    EXPECT_DOUBLE_EQ(Scalar("Select TaxRate1 From Receipts").AsFloat(), 22.5);
    // The workstation's drive choice is a number, not a flag.
    Db().ExecSQL("Insert into Users (Login, LastName) Values ('drive-choice', 'x')");
    Db().ExecSQL("UPDATE Users Set ClearChoiceDriveUser=2 Where Login='drive-choice'");
    EXPECT_EQ(
        Scalar("Select ClearChoiceDriveUser From Users Where Login='drive-choice'").AsInteger(), 2);
    Db().ExecSQL("Delete From Users Where Login='drive-choice'");
  }

  // Runs the upgrade on a connection that fails its statement number failAt; the
  // number of statements the upgrade tried.
  int UpgradeFailingAt(int failAt, bool* failed) {
    test::ScopedFailures failures(Db(), test::NthStatement(failAt));
    *failed = false;
    try {
      AggiornaFormatoArchivi(Db());
    } catch (const EDatabaseError&) {
      *failed = true;
    }
    return failures.Executed();
  }
};

TEST_P(SchemaUpgradeTest, OlderSchemaIsBroughtToTheCatalogue) {
  Start();
  MakeOlderSchema();
  AggiornaFormatoArchivi(Db());
  ExpectCurrentSchema();
  ExpectNewLocationDefaults();
  // A second start runs only the first statement.
  bool failed = true;
  EXPECT_EQ(UpgradeFailingAt(0, &failed), 1);
  EXPECT_FALSE(failed);
}

TEST_P(SchemaUpgradeTest, FreshDatabaseHasTheIndexesAndLocationDefaults) {
  Start();
  ExpectNewLocationDefaults();
  EXPECT_TRUE(HasIndex("Users", "IX_Users_MobilePhone"));
  EXPECT_TRUE(HasIndex("Sessions", "IX_Sessions_MacAddress"));
  EXPECT_TRUE(HasIndex("Workstations", "IX_Workstations_IDUser"));
}

// Stopped after any of its statements, the upgrade completes at the next start.
TEST_P(SchemaUpgradeTest, StoppedHalfWayCompletesOnTheNextStart) {
  Start();
  MakeOlderSchema();
  bool failed = false;
  int total = UpgradeFailingAt(0, &failed);
  ASSERT_FALSE(failed);
  ASSERT_GE(total, 4);
  for (int stopAt = 2; stopAt <= total; ++stopAt) {
    SCOPED_TRACE("stopped at statement " + std::to_string(stopAt));
    Db().CloseConnection();
    if (Kind() == kDbMySql) {
      server_.DropDatabase(database_);
    } else {
      for (const char* f : {kEmbeddedMainFile, kEmbeddedSessionsFile})
        std::filesystem::remove(Db().Settings().AccessDataPathname + "/" + f);
    }
    ASSERT_TRUE(Db().InitDBForServer());
    MakeOlderSchema();
    UpgradeFailingAt(stopAt, &failed);
    // The last MySQL statement, the column rename, has its failure ignored.
    EXPECT_EQ(failed, !(Kind() == kDbMySql && stopAt == total));
    AggiornaFormatoArchivi(Db());
    ExpectCurrentSchema();
  }
}

TEST(SchemaUpgradeText, SqlServerDefaultConstraintBatch) {
  std::string sql = DropSqlServerConstraintSql("Receipts", "TaxRate1");
  EXPECT_NE(sql.find("OBJECT_ID('Receipts')"), std::string::npos);
  EXPECT_NE(sql.find("name = 'TaxRate1'"), std::string::npos);
  EXPECT_NE(sql.find("IF @default IS NOT NULL"), std::string::npos);
  EXPECT_NE(sql.find("EXEC sp_executesql @sql"), std::string::npos);
  EXPECT_NE(DropSqlServerConstraintSql("x'y", "c").find("OBJECT_ID('x''y')"), std::string::npos);
}

QW_DATABASE_TEST_P(SchemaUpgradeTest);

}  // namespace
}  // namespace qw
