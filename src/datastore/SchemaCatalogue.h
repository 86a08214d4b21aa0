#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// The one description of the database: every table with its key and the columns the
// server reads and writes. The DDL of each kind, the two creation scripts shipped in
// data/Scripts and the embedded database's creation are all generated from it.

// The characters a Text column holds, on every kind.
inline constexpr size_t kTextColumnLength = 255;

enum class TColumnType {
  Integer,
  Text,      // up to kTextColumnLength characters
  LongText,  // unbounded (session logs, filters, task options)
  Number,    // floating point
  Currency,  // four decimals, exact where the kind has such a type
  DateTime,
  Flag,  // 1/0, default 0
};

struct TColumnDef {
  std::string name;
  TColumnType type;
  std::string defaultValue = {};  // a number; empty: the type's own default
};

struct TTableDef {
  std::string name;
  std::string key;                   // integer key assigned by the database on insert...
  bool explicitKey = false;          // ...unless the rows are written with their keys
  std::vector<TColumnDef> columns;   // without the key
  std::vector<std::string> indexes;  // one-column indexes, by column name
  // Sessions lives in a file of its own on the embedded database.
  bool InSessionsFile() const;
  const TColumnDef* FindColumn(std::string_view column) const;
};

// Every table, in alphabetical order.
const std::vector<TTableDef>& SchemaCatalogue();
// The table of that name (letter case ignored); nullptr when unknown.
const TTableDef* FindTable(std::string_view name);

// The column type in the DDL of a kind (0, 1, 2), with its default where it has one.
std::string ColumnTypeSql(TColumnType type, int kind);
// CREATE TABLE (and CREATE INDEX where the kind needs separate statements) for one
// table. schema, on the embedded kind, names the attached file the table goes into.
std::vector<std::string> CreateTableStatements(const TTableDef& table, int kind,
                                               std::string_view schema = {});

// The name of the one-column index of a table, and the statement that creates it on its
// own (on the embedded kind in the attached file schema, when given).
std::string IndexName(const TTableDef& table, std::string_view column);
std::string CreateIndexStatement(const TTableDef& table, std::string_view column, int kind,
                                 std::string_view schema = {});

// The creation scripts, as shipped in data/Scripts. MySQL: one statement per ";" at the
// end of a line, the place-holder %DBName%. SQL Server: batches separated by lines "GO",
// the place-holders %DBName%, %Filename%, %LogFilename%, %SessionFilename% and
// %QuaywiseDataFilename%.
inline constexpr const char* kMySqlScriptName = "MySQLQuaywise.sql";
inline constexpr const char* kSqlServerScriptName = "SQLServerQuaywise.sql";
std::string MySqlCreationScript();
std::string SqlServerCreationScript();

// The statements (MySQL) or batches (SQL Server) of a script, without empty pieces and
// comment-only pieces. Quotes, backquotes, brackets and comments are respected.
std::vector<std::string> SplitSqlScript(std::string_view script, int kind);

}  // namespace qw
