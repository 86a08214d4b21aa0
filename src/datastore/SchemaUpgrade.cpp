#include "datastore/SchemaUpgrade.h"

#include <set>
#include <string>
#include <vector>

#include "CommonQuaywise/ServerLock.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

// The data type of a column as the server's information schema names it, lower case;
// empty when unknown.
std::string ColumnDataType(TdmDBCommon& db, const std::string& table, const std::string& column) {
  TSqlDialect d(db.Settings().DBType);
  std::string sql =
      d.Kind() == kDbMySql
          ? "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND LOWER(TABLE_NAME) = LOWER(" +
                d.QuotedStr(table) + ") AND LOWER(COLUMN_NAME) = LOWER(" + d.QuotedStr(column) + ")"
          : "SELECT DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = " +
                d.QuotedStr(table) + " AND COLUMN_NAME = " + d.QuotedStr(column);
  auto q = db.NewQuery(sql);
  q->Open();
  if (q->Eof()) return {};
  return ascii::LowerCase(q->FieldByName("DATA_TYPE").AsString());
}

// The indexes the database has, as "table.index" in lower case (names compare without
// letter case), read at once rather than one query per catalogue index.
std::set<std::string> ExistingIndexes(TdmDBCommon& db, int kind) {
  TSqlDialect d(kind);
  std::vector<std::string> queries;
  if (kind == kDbMySql) {
    queries.push_back(
        "SELECT TABLE_NAME AS TableName, INDEX_NAME AS IndexName FROM "
        "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()");
  } else if (kind == kDbSqlServer) {
    queries.push_back(
        "SELECT OBJECT_NAME(object_id) AS TableName, name AS IndexName FROM sys.indexes "
        "WHERE name IS NOT NULL AND OBJECT_SCHEMA_NAME(object_id) = 'dbo'");
  } else {
    // The sessions tables live in a file of their own, with its own list.
    for (const std::string& schema : {std::string(), d.QuoteSQLName(kSessionsSchema) + "."})
      queries.push_back("SELECT tbl_name AS TableName, name AS IndexName FROM " + schema +
                        "sqlite_master WHERE type = 'index'");
  }
  std::set<std::string> names;
  for (const std::string& sql : queries) {
    auto q = db.NewQuery(sql);
    q->Open();
    for (; !q->Eof(); q->Next())
      names.insert(ascii::LowerCase(q->FieldByName("TableName").AsString() + "." +
                                    q->FieldByName("IndexName").AsString()));
  }
  return names;
}

// The indexes of the catalogue that a database made before them lacks.
void AddMissingIndexes(TdmDBCommon& db, int kind) {
  const std::set<std::string> existing = ExistingIndexes(db, kind);
  for (const TTableDef& t : SchemaCatalogue())
    for (const std::string& column : t.indexes)
      if (!existing.contains(ascii::LowerCase(t.name + "." + IndexName(t, column))))
        db.ExecSQL(CreateIndexStatement(t, column, kind,
                                        kind == kDbEmbedded && t.InSessionsFile()
                                            ? std::string_view(kSessionsSchema)
                                            : std::string_view()));
}

struct AddedColumn {
  const char* column;
  const char* embedded;
  const char* sqlServer;
  const char* mySql;
};

// The Locations columns of the upgrade. The value that existing rows get comes with the
// column (a default filled in at once), so adding and filling cannot be split by a stop.
constexpr AddedColumn kLocationsColumns[] = {
    {"SeparateLanWiFi", "ALTER TABLE Locations ADD COLUMN SeparateLanWiFi BOOLEAN DEFAULT 1",
     "ALTER TABLE dbo.Locations ADD SeparateLanWiFi [bit] NULL DEFAULT 1 WITH VALUES",
     "ALTER TABLE Locations ADD SeparateLanWiFi bit(1) DEFAULT b'1'"},
    {"DefaultHotspotInterface", "ALTER TABLE Locations ADD COLUMN DefaultHotspotInterface BOOLEAN",
     "ALTER TABLE dbo.Locations ADD DefaultHotspotInterface [bit] NULL ",
     "ALTER TABLE Locations ADD DefaultHotspotInterface bit(1) "},
    {"IP3", "ALTER TABLE Locations ADD COLUMN IP3 INTEGER DEFAULT 50",
     "ALTER TABLE dbo.Locations ADD IP3 int NULL DEFAULT 50 WITH VALUES",
     "ALTER TABLE Locations ADD IP3 int DEFAULT 50"},
};

// Servers columns of the oldest databases, renamed on the embedded kind.
constexpr std::pair<const char*, const char*> kServersRenames[] = {
    {"Nome", "Name"}, {"Indirizzo", "Address"}, {"Codice", "code"}};

}  // namespace

std::string DropSqlServerConstraintSql(const std::string& table, const std::string& column) {
  TSqlDialect d(kDbSqlServer);
  return "DECLARE @default sysname, @sql nvarchar(max);\n"
         "SELECT @default = name FROM sys.default_constraints WHERE parent_object_id = "
         "OBJECT_ID(" +
         d.QuotedStr(table) +
         ") AND type = 'D' AND parent_column_id = "
         "(SELECT column_id FROM sys.columns WHERE object_id = OBJECT_ID(" +
         d.QuotedStr(table) + ") AND name = " + d.QuotedStr(column) +
         ");\n"
         "IF @default IS NOT NULL\n"
         "BEGIN\n"
         "  SET @sql = N'alter table ' + QUOTENAME(" +
         d.QuotedStr(table) +
         ") + N' drop constraint ' + QUOTENAME(@default);\n"
         "  EXEC sp_executesql @sql;\n"
         "END";
}

void DropSqlServerConstraint(TdmDBCommon& db, const std::string& table, const std::string& column) {
  db.ExecSQL(DropSqlServerConstraintSql(table, column));
}

void AggiornaFormatoArchivi(TdmDBCommon& db) {
  db.ExecSQL("Update CheckoutOperations Set IDOperator=1 Where IDOperator=-1");
  int kind = db.Settings().DBType;
  if (kind != kDbSqlServer && kind != kDbMySql) kind = kDbEmbedded;

  if (kind == kDbEmbedded) {
    for (const auto& [oldName, newName] : kServersRenames)
      if (db.FieldExists("Servers", oldName) && !db.FieldExists("Servers", newName))
        db.ExecSQL(std::string("ALTER TABLE Servers RENAME COLUMN ") + oldName + " TO " + newName);
    if (db.FieldExists("Workstations", "LastIamAlivesssssssssSent"))
      db.ExecSQL("ALTER TABLE Workstations DROP COLUMN LastIamAlivesssssssssSent");
  }

  // Tax rates of 1 or more did not fit the old column types.
  for (const char* column : {"TaxRate1", "TaxRate2"}) {
    if (kind == kDbSqlServer && ColumnDataType(db, "Receipts", column) != "float") {
      DropSqlServerConstraint(db, "Receipts", column);
      db.ExecSQL(std::string("ALTER TABLE dbo.Receipts ALTER COLUMN ") + column + " float");
    }
    if (kind == kDbMySql && ColumnDataType(db, "Receipts", column) != "double")
      db.ExecSQL(std::string("ALTER TABLE Receipts MODIFY COLUMN ") + column + " DOUBLE");
  }

  // The workstation writes its drive choice as a number (2 and more), not as a flag.
  const std::string choice =
      kind == kDbEmbedded ? std::string() : ColumnDataType(db, "Users", "ClearChoiceDriveUser");
  if (kind == kDbSqlServer && choice == "bit") {
    DropSqlServerConstraint(db, "Users", "ClearChoiceDriveUser");
    db.ExecSQL("ALTER TABLE dbo.Users ALTER COLUMN ClearChoiceDriveUser int NULL");
    db.ExecSQL(
        "ALTER TABLE dbo.Users ADD CONSTRAINT DF_Users_ClearChoiceDriveUser DEFAULT (0) "
        "FOR ClearChoiceDriveUser");
  }
  if (kind == kDbMySql && choice == "bit")
    db.ExecSQL("ALTER TABLE Users MODIFY COLUMN ClearChoiceDriveUser int DEFAULT 0");

  for (const AddedColumn& c : kLocationsColumns) {
    if (db.FieldExists("Locations", c.column)) continue;
    db.ExecSQL(kind == kDbSqlServer ? c.sqlServer : kind == kDbMySql ? c.mySql : c.embedded);
  }

  // The payment provider's transactions, kept so that each applies once.
  if (!db.FieldExists("PaymentNotifications", "TxnId"))
    for (const std::string& sql : CreateTableStatements(*FindTable("PaymentNotifications"), kind))
      db.ExecSQL(sql);

  AddMissingIndexes(db, kind);

  if (kind == kDbMySql && db.FieldExists("Receipts", "PortNumber") &&
      !db.FieldExists("Receipts", "ReceiptNumber")) {
    try {
      db.ExecSQL("ALTER TABLE Receipts CHANGE COLUMN PortNumber ReceiptNumber int ");
    } catch (const std::exception&) {
      // Logged by ExecSQL; the rest of the database works without it.
    }
  }

  ServerLockGuard lock(ServerLock());
  db.Connection().ForgetStatements();
}

}  // namespace qw
