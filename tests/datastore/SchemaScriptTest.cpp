#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "DataStoreSupport.h"
#include "datastore/SchemaCatalogue.h"

namespace qw {
namespace {

// The shipped scripts are generated from the catalogue. QW_UPDATE_SCRIPTS=1 rewrites them;
// otherwise any difference fails.
TEST(SchemaScripts, ShippedScriptsMatchTheCatalogue) {
  struct Script {
    const char* name;
    std::string text;
  } scripts[] = {{kMySqlScriptName, MySqlCreationScript()},
                 {kSqlServerScriptName, SqlServerCreationScript()}};
  for (const Script& s : scripts) {
    std::string path = test::SourceDir() + "/data/Scripts/" + s.name;
    if (::getenv("QW_UPDATE_SCRIPTS")) test::WriteFile(path, s.text);
    EXPECT_EQ(test::ReadFile(path), s.text)
        << path << " differs from the schema catalogue; regenerate it with QW_UPDATE_SCRIPTS=1";
  }
}

TEST(SchemaScripts, CatalogueIsComplete) {
  const auto& tables = SchemaCatalogue();
  EXPECT_EQ(tables.size(), 56u);
  std::set<std::string> names;
  for (const TTableDef& t : tables) {
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate table " << t.name;
    std::set<std::string> columns{t.key};
    for (const TColumnDef& c : t.columns)
      EXPECT_TRUE(columns.insert(c.name).second) << t.name << "." << c.name << " twice";
    for (const std::string& ix : t.indexes)
      EXPECT_TRUE(t.FindColumn(ix)) << t.name << " indexes unknown column " << ix;
  }
  ASSERT_TRUE(FindTable("users"));
  EXPECT_TRUE(FindTable("Users")->FindColumn("conncectiontype") == nullptr);
  EXPECT_TRUE(FindTable("Workstations")->FindColumn("ConncectionType"));
  EXPECT_TRUE(FindTable("CheckoutOperationTypes")->explicitKey);
}

TEST(SchemaScripts, SplitsStatementsAndBatches) {
  std::string mysql =
      "-- a comment; with a semicolon\n"
      "CREATE TABLE `a;b` (x varchar(5) DEFAULT 'x;y');\n"
      "INSERT INTO t VALUES ('it\\'s; fine', \"q;\");\n"
      "\n-- only a comment\n";
  auto pieces = SplitSqlScript(mysql, 2);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_NE(pieces[0].find("CREATE TABLE `a;b` (x varchar(5) DEFAULT 'x;y')"), std::string::npos);
  EXPECT_EQ(pieces[1], "INSERT INTO t VALUES ('it\\'s; fine', \"q;\")");

  std::string mssql = "CREATE TABLE [GO] (x int)\ngo\n  GO  \nSELECT 'GO'\nGO\n";
  auto batches = SplitSqlScript(mssql, 1);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], "CREATE TABLE [GO] (x int)");
  EXPECT_EQ(batches[1], "SELECT 'GO'");

  EXPECT_EQ(SplitSqlScript(MySqlCreationScript(), 2).size(), 2u + SchemaCatalogue().size());
}

// SQL Server cannot run here: its DDL is checked as text.
TEST(SchemaScripts, SqlServerScriptShape) {
  std::string s = SqlServerCreationScript();
  for (const char* placeholder :
       {"%DBName%", "%Filename%", "%LogFilename%", "%SessionFilename%", "%QuaywiseDataFilename%"})
    EXPECT_NE(s.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(s.find("CREATE TABLE [dbo].[Sessions] (\n  [IDSession] int IDENTITY(1,1) NOT NULL"),
            std::string::npos);
  EXPECT_NE(s.find("[Log] nvarchar(max) NULL"), std::string::npos);
  EXPECT_NE(s.find(") ON [SessionsData]"), std::string::npos);
  EXPECT_NE(s.find("[IDCheckoutOperationType] int NOT NULL,"), std::string::npos);
  EXPECT_NE(s.find("[Default] bit NULL CONSTRAINT [DF_VoIPCarrier_Default] DEFAULT (0)"),
            std::string::npos);
  // A new Locations row gets the values that the upgrade gives existing rows.
  EXPECT_NE(s.find("[SeparateLanWiFi] bit NULL CONSTRAINT [DF_Locations_SeparateLanWiFi] "
                   "DEFAULT (1)"),
            std::string::npos);
  EXPECT_NE(s.find("[IP3] int NULL CONSTRAINT [DF_Locations_IP3] DEFAULT (50)"), std::string::npos);
  EXPECT_NE(s.find("CREATE INDEX [IX_Sessions_MacAddress] ON [dbo].[Sessions] ([MacAddress]) "
                   "ON [SessionsData]"),
            std::string::npos);
  auto batches = SplitSqlScript(s, 1);
  EXPECT_EQ(batches.front().rfind("-- QuaywiseServer", 0), 0u);
  size_t indexes = 0;
  for (const TTableDef& t : SchemaCatalogue()) indexes += t.indexes.size();
  EXPECT_EQ(batches.size(), 2 + SchemaCatalogue().size() + indexes);
}

}  // namespace
}  // namespace qw
