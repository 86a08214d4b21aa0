#include "datastore/SchemaCatalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "CommonQuaywise/CommonUtils.h"
#include "datastore/DbConnection.h"
#include "datastore/DbValue.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

// One table: its name, key and columns as "Name x" pairs, x being the type mark:
// i integer, t text, T long text, n number, c currency, d date-time, b flag; "Name x=v"
// gives the column the default v (a number).
struct TableRow {
  const char* name;
  const char* key;
  const char* columns;
  const char* indexes = "";
  bool explicitKey = false;
};

// Columns whose type the server's code leaves open have the type their use suggests.
const TableRow kTables[] = {
    {"Applications", "IDApplication",
     "Description t, ExeName t, Parameters t, WorkDir t, FullScreen b, NoTaskBarOnTop b, "
     "MountImg b, ImgFile t, ExtraMount t, ExtraUnMount t, WindowsClient b, IDMenu i"},
    {"ApplicationsGroup", "IDApplicationGroup",
     "IDGroup i, IDApplication i, AutoRun b, ShowInMenu b, ExecLogout b"},
    {"ApplicationsRun", "IDApplicationRun",
     "IDApplication i, IDUser i, IDSession i, IDWorkstation i, Data d, Execution i, "
     "NAExeName t"},
    {"Bookmarks", "IDBookmark", "IDGroup i, SiteDescription t, URL t"},
    {"Calls", "IDCall",
     "IDUser i, IDSession i, SMS b, TelephoneNumber t, ZoneCode t, ZoneName t, "
     "IDVoIPCarrier i, CustomerCost n, RoutingCost n, StartDate d, EndDate d",
     "IDUser"},
    {"CheckoutOperations", "IDCheckoutOperation",
     "IDCheckoutOperationType i, IDUser i, PaymentMode i, Description t, Data d, "
     "CheckoutIN c, CheckoutOUT c, IDOperator i"},
    {"CheckoutOperationTypes", "IDCheckoutOperationType", "Description t", "", true},
    {"DailyRatePlans", "IDDailyRatePlan",
     "IDWeeklyRatePlan i, DayOfWeek i, Constant b, IDConstantRate i, IDOutofStepRate i"},
    {"DayHourRanges", "IDDayHourRange", "IDDailyRatePlan i, FromHour d, ToHour d, IDRate i"},
    {"DocumentTypes", "IDDocumentType", "Description t"},
    {"EnabledPorts", "IDEnabledPort", "IDGroup i, PortNumber i, Description t, TCP b, UDP b"},
    {"FilterKeywords", "IDFilterKeyword", "IDGroup i, Keyword t, Scope t"},
    {"FlatRates", "IDFlatRate", "IDWeeklyRatePlan i, Description t, Days i, Cost n, AllowSale b"},
    {"Groups", "IDGroup",
     "Name t, HomePage t, ShowIEAddressBar b, ShowIEMenu b, ShowCommandBar b, "
     "ShowPrintButton b, EnableRightbutton b, DisableExternalLink b, EnableDesktop b, "
     "CloseNonAuthorizedApplication b, EnabledDrive i, EnabledFloppy b, EnableCD b, "
     "EnableHD b, EnableRemovableDisk b, EnableDriveByType b, CreateUserDrive b, "
     "ClearUserDrive b, MessagesMenu b, OrdersMenu b, FileManagerMenu b, PayPalMenu b, "
     "PrepaidRechargesMenu b, SendSMSMenu b, PreferencesMenu b, UsePortFilter b, "
     "UrlFilterType i, UrlFilter T, IPFilterType i, IPFilter T, UseKeywordsFilter b, "
     "FilterMinKeywords i, LimitUploadBand b, UploadBand i, LimitDownloadBand b, "
     "DownloadBand i, UseLoginPasswordAuth b, UseSmartCardAuth b, UseMACCADDRESAuth b, "
     "LoginPasswordFromMACCADDRESS b, AutoReconection b, AutoReconectionLimit i, "
     "ShowAlertLoginWorkstations b, IDAlertLoginWorkstations i, "
     "ShowAlertBackgroundWorkstations b, IDAlertBackgroundWorkstations i, "
     "ShowAlertLoginWIFIWorkstations b, IDAlertLoginWIFI i"},
    {"Locations", "IDLocation",
     "Description t, Enabled b, DeviceType i, NASIdentifier t, LocalLan b, StaticIP b, "
     "Hostname t, Username t, Password t, HostsAllowed T, EthInterface t, Address t, City t, "
     "SeparateLanWiFi b=1, DefaultHotspotInterface b, IP3 i=50"},
    {"MacAddressWhiteList", "IDMacAddressWhiteList", "MacAddress t"},
    {"Managers", "IDManager", "HostName t, MacAddress t, LastIamAliveSent d"},
    {"OperationsOperatorsGroups", "IDOperation", "IDOperatorsGroup i, OperationCode i"},
    {"Operators", "IDOperator",
     "Login t, Password t, Name t, LastName t, EMail t, IDOperatorsGroup i, "
     "LastChangePassword d"},
    {"OperatorsGroups", "IDOperatorsGroup", "Description t"},
    {"OperatorsSessions", "IDOperatorSession", "IDOperator i, StartDate d, EndDate d"},
    {"OrderedProducts", "IDOrderedProduct", "IDOrder i, IdProduct i, Quantity i"},
    {"Orders", "IDOrder", "IDUser i, Data d, Host t, Note T, Total n, Processed b, Settled b"},
    {"ParametersAlignmentProcedures", "IDParametersAlignmentProcedure",
     "NavigationMode i, Relation i, Balance n, AvailableMB i, AvailableTime d, ExpiryDate d, "
     "Language i, IDWorkstationRatePlan i, IDVoIPRatePlan i, IDWIFIRatePlan i, IDGroup i, "
     "Enabled i, WIFIAccess i, NavigationModeNew i, BalanceNew n, AvailableMBNew i, "
     "AvailableTimeNew d, ExpiryDateNew d, LanguageNew i, IDWorkstationRatePlanNew i, "
     "IDVoIPRatePlanNew i, IDWIFIRatePlanNew i, IDGroupNew i, EnabledNew i, "
     "WIFIAccessNew i, DisableWiFIAccessNew i"},
    // The payment provider's transactions already applied: each applies once.
    {"PaymentNotifications", "IDPaymentNotification", "TxnId t, Login t, Amount c, Received d",
     "TxnId"},
    {"PrepaidRecharges", "IDPrepaidRecharge",
     "Code t, Amount n, ExpiryDate d, UseDate d, Sold b, IDUser i", "Code"},
    {"PrintersRates", "IDPrinterRate",
     "IDRate i, PrinterName t, PagePrintPrice n, BWPagePrintPrice n"},
    {"Prints", "IDPrint",
     "IDUser i, IDSession i, Pages i, Printer t, Host t, Document t, JobID t, Data d, "
     "ChargedCost n, ColorPrinting b",
     "IDUser"},
    {"ProductCategories", "IDProductCategory", "Description t"},
    {"Products", "IdProduct", "Description t, Price n, IDProductCategory i"},
    {"RangeSteps", "IDRangeStep", "IDRate i, UpToMinutes i, Cost n"},
    {"Rates", "IDRate",
     "Name t, ConnectionCharge n, HourlyCost n, TypeBySteps b, HourlyCostBeyondBands n, "
     "PrintPageCost n, RateUniquePrinting b, BWCostPrintPage n, SMSCost n"},
    // The two receipt tables are written by the management consoles.
    {"ReceiptEntries", "IDReceiptEntry", "IDReceipt i, Description t, Quantity n, Amount c"},
    {"Receipts", "IDReceipt", "Data d, TaxRate1 n, TaxRate2 n, ReceiptNumber i"},
    {"ScheduledTasks", "IDScheduledTask",
     "Description t, TaskType i, Enabled b, ScheduleType i, StartTime d, "
     "ScheduleEachDayOfWeek t, ScheduleEachDayOfMonth t, ScheduleEachDay i, RepeatTask b, "
     "RepeatEachUseMinOrHour b, RepeatEachMinOrHour i, RepeatUntil d, "
     "OneTimeExecutionDate d, DataExtraFields T, LastExecution d, NextPlannedExecution d, "
     "LastResult t"},
    {"Servers", "IDServer", "Name t, Address t, Code t"},
    {"Sessions", "IDSession",
     "IDUser i, StartDate d, EndDate d, MacAddress t, Host t, ComputerName t, "
     "SessionType i, OpenedSession b, Cost n, Log T",
     "IDUser, MacAddress"},
    {"TimeRates", "IDTimeRate",
     "IDWeeklyRatePlan i, Description t, Minutes i, Cost n, Limit i, Duration i, "
     "AllowSale b"},
    {"TrafficRates", "IDTrafficRate",
     "IDWeeklyRatePlan i, Description t, Mb i, Cost n, Limit i, Duration i, AllowSale b"},
    {"UserAlerts", "IDUserAlert", "Html T, Width i, Height i, FullScreen b"},
    {"UserFiles", "IDUserFile", "StartingFile t, FileToLoad t, FileOnClient t, Upgradable b"},
    {"UserFilesGroup", "IDUserFileGroup", "IDUserFile i, IDGroup i"},
    {"UserRegistryKeys", "IDUserRegistryKey",
     "RegKeyClient t, Upgradable b, KeyDataType i, KeyDataDWORD t, KeyDataString T, "
     "KeyDataBinary T, KeyDataExpandString T"},
    {"UserRegistryKeysGroup", "IDUserRegistryKeyGroup", "IDUserRegistryKey i, IDGroup i"},
    {"UserRegistryKeysValues", "IDUserRegistryKeyValue",
     "IDUser i, IDUserRegistryKey i, KeyDataValue T"},
    {"Users", "IDUser",
     "Login t, Password t, PasswordMD5 t, Name t, LastName t, Address t, ZIPCODE t, City t, "
     "Province t, Country t, Telephone t, MobilePhone t, EMail t, BornDate d, "
     "IDDocumentType i, DocumentIssuedBy t, DocumentNumber t, Language i, CreationDate d, "
     "RegisteredBySMS b, TermsOfUseAccepted b, ClearChoiceDriveUser i=0, Note T, UserType i, "
     "Disabled b, Logged b, Sold b, TicketExpiration d, AccountWithExpiration b, "
     "AccountExpiration d, MACAddress t, IDGroup i, IDKioskGroup i, IDWeeklyRatePlan i, "
     "IDWIFIWeeklyRatePlan i, IDVoIPWeeklyRatePlan i, WIFIAccess b, DisableWIFIPostPaid b, "
     "NavigationMode i, Balance n, AvailableTime d, AvailableKB i, FlatStartingDate d, "
     "FlatEndDate d, IDCurrentSubscription i, SubscriptionWithExpiration b, "
     "LastCreditDateReset d, Transfer b, TransfersLog T",
     "Login, MACAddress, MobilePhone"},
    {"VoIPCarrier", "IDVoIPCarrier",
     "Name t, Address t, Port i, UserName t, Password t, Default b"},
    {"VoIPCarrierRates", "IDVoIPCarrierRate",
     "IDVoIPCarrier i, ZoneCode t, ZoneName t, RateType i, ResponseCharge n, MinutCost n, "
     "StepCost n, StepDuration i, Profit n"},
    {"VoIPDailyRatePlans", "IDVoIPDailyRatePlans",
     "IDVoIPWeeklyRatePlan i, DayOfWeek i, IDVoIPRate i"},
    {"VoIPRates", "IDVoIPRate", "Name t"},
    {"VoIPWeeklyRatePlans", "IDVoipWeeklyRatePlan", "Name t, Constant b, IDVoIPConstantRate i"},
    {"VoIPZoneRates", "IDVoIPZoneRate",
     "IDVoIPRate i, ZoneCode t, ZoneName t, RateType i, ResponseCharge n, RoutingMode i, "
     "IDVoIPCarrier i, MinutCost n, StepCost n, StepDuration i"},
    {"WeeklyRatePlans", "IDWeeklyRatePlan", "Name t, Constant b, IDConstantRate i"},
    {"Workstations", "IDWorkstation",
     "ComputerName t, PublicHostName t, Alias t, MacAddress t, IP t, IDUser i, IDSession i, "
     "IDWorkstationType i, ConncectionType i, InfoFlags i, LastIamAliveSent d, "
     "SIPRegistrationExpiration d, IDWeeklyRatePlan i, IDGroup i, IDKioskGroup i",
     "ComputerName, IP, IDUser"},
    {"WorkstationsMenu", "IDMenuItem", "Description t, IDParentMenuItem i, PositionCode i"},
    {"WorkstationTypes", "IDWorkstationType", "Name t, DeviceType i, IconFile t"},
};

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    std::string item = Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

TColumnType TypeOfMark(char mark, const std::string& where) {
  switch (mark) {
    case 'i':
      return TColumnType::Integer;
    case 't':
      return TColumnType::Text;
    case 'T':
      return TColumnType::LongText;
    case 'n':
      return TColumnType::Number;
    case 'c':
      return TColumnType::Currency;
    case 'd':
      return TColumnType::DateTime;
    case 'b':
      return TColumnType::Flag;
  }
  throw std::logic_error("schema catalogue: bad type mark in " + where);
}

std::vector<TTableDef> BuildCatalogue() {
  std::vector<TTableDef> tables;
  for (const TableRow& row : kTables) {
    TTableDef t;
    t.name = row.name;
    t.key = row.key;
    t.explicitKey = row.explicitKey;
    for (std::string item : SplitList(row.columns)) {
      std::string defaultValue;
      if (size_t eq = item.find('='); eq != std::string::npos) {
        defaultValue = item.substr(eq + 1);
        item.erase(eq);
      }
      size_t blank = item.rfind(' ');
      if (blank == std::string::npos || blank + 2 != item.size())
        throw std::logic_error("schema catalogue: bad column " + item);
      t.columns.push_back(
          {item.substr(0, blank), TypeOfMark(item.back(), t.name), std::move(defaultValue)});
    }
    t.indexes = SplitList(row.indexes);
    tables.push_back(std::move(t));
  }
  return tables;
}

// Identifier quoting of the DDL (names are the catalogue's own).
std::string Name(std::string_view name, int kind) {
  if (kind == kDbSqlServer) return fmt::format("[{}]", name);
  if (kind == kDbMySql) return fmt::format("`{}`", name);
  return fmt::format("\"{}\"", name);
}

// The column's type in the DDL of a kind, with the column's own default where it has one
// (SQL Server's defaults are named constraints, written by SqlServerTable).
std::string ColumnSql(const TColumnDef& c, int kind) {
  std::string type = ColumnTypeSql(c.type, kind);
  if (c.defaultValue.empty() || kind == kDbSqlServer) return type;
  type.erase(std::min(type.find(" DEFAULT"), type.size()));
  if (kind == kDbMySql && c.type == TColumnType::Flag)
    return type + " DEFAULT b'" + c.defaultValue + "'";
  return type + " DEFAULT " + c.defaultValue;
}

std::vector<std::string> SqliteTable(const TTableDef& t, std::string_view schema) {
  std::string prefix = schema.empty() ? std::string() : Name(schema, 0) + ".";
  std::string sql = "CREATE TABLE IF NOT EXISTS " + prefix + Name(t.name, 0) + " (\n  " +
                    Name(t.key, 0) +
                    (t.explicitKey ? " INTEGER PRIMARY KEY" : " INTEGER PRIMARY KEY AUTOINCREMENT");
  for (const TColumnDef& c : t.columns) sql += ",\n  " + Name(c.name, 0) + " " + ColumnSql(c, 0);
  sql += "\n)";
  std::vector<std::string> out{sql};
  for (const std::string& ix : t.indexes) out.push_back(CreateIndexStatement(t, ix, 0, schema));
  return out;
}

std::vector<std::string> MySqlTable(const TTableDef& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Name(t.name, 2) + " (\n  " + Name(t.key, 2) +
                    (t.explicitKey ? " int NOT NULL" : " int NOT NULL AUTO_INCREMENT");
  for (const TColumnDef& c : t.columns) sql += ",\n  " + Name(c.name, 2) + " " + ColumnSql(c, 2);
  sql += ",\n  PRIMARY KEY (" + Name(t.key, 2) + ")";
  for (const std::string& ix : t.indexes)
    sql += ",\n  KEY " + Name(IndexName(t, ix), 2) + " (" + Name(ix, 2) + ")";
  sql += "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return {sql};
}

std::vector<std::string> SqlServerTable(const TTableDef& t) {
  const char* filegroup = t.InSessionsFile() ? "[SessionsData]" : "[QuaywiseData]";
  std::string table = "[dbo]." + Name(t.name, 1);
  std::string sql = "CREATE TABLE " + table + " (\n  " + Name(t.key, 1) +
                    (t.explicitKey ? " int NOT NULL" : " int IDENTITY(1,1) NOT NULL");
  for (const TColumnDef& c : t.columns) {
    sql += ",\n  " + Name(c.name, 1) + " " + ColumnTypeSql(c.type, 1);
    if (c.type == TColumnType::Flag || !c.defaultValue.empty())
      sql += " CONSTRAINT " + Name("DF_" + t.name + "_" + c.name, 1) + " DEFAULT (" +
             (c.defaultValue.empty() ? std::string("0") : c.defaultValue) + ")";
  }
  sql += ",\n  CONSTRAINT " + Name("PK_" + t.name, 1) + " PRIMARY KEY (" + Name(t.key, 1) + ")";
  sql += "\n) ON " + std::string(filegroup);
  std::vector<std::string> out{sql};
  for (const std::string& ix : t.indexes) out.push_back(CreateIndexStatement(t, ix, 1));
  return out;
}

}  // namespace

std::string IndexName(const TTableDef& t, std::string_view column) {
  return "IX_" + t.name + "_" + std::string(column);
}

std::string CreateIndexStatement(const TTableDef& t, std::string_view column, int kind,
                                 std::string_view schema) {
  if (kind == kDbSqlServer)
    return "CREATE INDEX " + Name(IndexName(t, column), 1) + " ON [dbo]." + Name(t.name, 1) + " (" +
           Name(column, 1) + ") ON " + (t.InSessionsFile() ? "[SessionsData]" : "[QuaywiseData]");
  if (kind == kDbMySql)
    return "CREATE INDEX " + Name(IndexName(t, column), 2) + " ON " + Name(t.name, 2) + " (" +
           Name(column, 2) + ")";
  std::string prefix = schema.empty() ? std::string() : Name(schema, 0) + ".";
  return "CREATE INDEX IF NOT EXISTS " + prefix + Name(IndexName(t, column), 0) + " ON " +
         Name(t.name, 0) + " (" + Name(column, 0) + ")";
}

bool TTableDef::InSessionsFile() const {
  return SameFieldName(name, "Sessions");
}

const TColumnDef* TTableDef::FindColumn(std::string_view column) const {
  for (const TColumnDef& c : columns)
    if (SameFieldName(c.name, column)) return &c;
  return nullptr;
}

const std::vector<TTableDef>& SchemaCatalogue() {
  static const std::vector<TTableDef> tables = BuildCatalogue();
  return tables;
}

const TTableDef* FindTable(std::string_view name) {
  for (const TTableDef& t : SchemaCatalogue())
    if (SameFieldName(t.name, name)) return &t;
  return nullptr;
}

std::string ColumnTypeSql(TColumnType type, int kind) {
  switch (kind) {
    case kDbSqlServer:
      switch (type) {
        case TColumnType::Integer:
          return "int NULL";
        case TColumnType::Text:
          return "nvarchar(255) NULL";
        case TColumnType::LongText:
          return "nvarchar(max) NULL";
        case TColumnType::Number:
          return "float NULL";
        case TColumnType::Currency:
          return "money NULL";
        case TColumnType::DateTime:
          return "datetime NULL";
        case TColumnType::Flag:
          return "bit NULL";
      }
      break;
    case kDbMySql:
      switch (type) {
        case TColumnType::Integer:
          return "int DEFAULT NULL";
        case TColumnType::Text:
          return "varchar(255) DEFAULT NULL";
        case TColumnType::LongText:
          return "longtext";
        case TColumnType::Number:
          return "double DEFAULT NULL";
        case TColumnType::Currency:
          return "decimal(19,4) DEFAULT NULL";
        case TColumnType::DateTime:
          return "datetime DEFAULT NULL";
        case TColumnType::Flag:
          return "bit(1) DEFAULT b'0'";
      }
      break;
    default:
      switch (type) {
        case TColumnType::Integer:
          return "INTEGER";
        case TColumnType::Text:
        case TColumnType::LongText:
          return "TEXT COLLATE NOCASE";
        case TColumnType::Number:
        case TColumnType::Currency:
          return "REAL";
        case TColumnType::DateTime:
          return "DATETIME";
        case TColumnType::Flag:
          return "BOOLEAN DEFAULT 0";
      }
  }
  return {};
}

std::vector<std::string> CreateTableStatements(const TTableDef& table, int kind,
                                               std::string_view schema) {
  if (kind == kDbSqlServer) return SqlServerTable(table);
  if (kind == kDbMySql) return MySqlTable(table);
  return SqliteTable(table, schema);
}

std::string MySqlCreationScript() {
  std::string s =
      "-- QuaywiseServer database for MySQL. Generated from the schema catalogue of the\n"
      "-- server (src/datastore/SchemaCatalogue.cpp): change that, not this file.\n"
      "-- %DBName% is replaced by the database name before the script runs.\n\n"
      "CREATE DATABASE IF NOT EXISTS `%DBName%` DEFAULT CHARACTER SET utf8mb4 "
      "COLLATE utf8mb4_unicode_ci;\n"
      "USE `%DBName%`;\n";
  for (const TTableDef& t : SchemaCatalogue())
    for (const std::string& statement : MySqlTable(t)) s += "\n" + statement + ";\n";
  return s;
}

std::string SqlServerCreationScript() {
  std::string s =
      "-- QuaywiseServer database for SQL Server. Generated from the schema catalogue of the\n"
      "-- server (src/datastore/SchemaCatalogue.cpp): change that, not this file.\n"
      "-- The server replaces %DBName%, %Filename%, %LogFilename%, %SessionFilename% and\n"
      "-- %QuaywiseDataFilename% before the script runs.\n"
      "CREATE DATABASE [%DBName%]\n"
      "ON PRIMARY (NAME = N'%DBName%', FILENAME = N'%Filename%'),\n"
      "FILEGROUP [SessionsData] (NAME = N'%DBName%Session', FILENAME = N'%SessionFilename%'),\n"
      "FILEGROUP [QuaywiseData] (NAME = N'%DBName%Data', FILENAME = N'%QuaywiseDataFilename%')\n"
      "LOG ON (NAME = N'%DBName%_log', FILENAME = N'%LogFilename%')\n"
      "GO\n"
      "USE [%DBName%]\n"
      "GO\n";
  for (const TTableDef& t : SchemaCatalogue())
    for (const std::string& statement : SqlServerTable(t)) s += statement + "\nGO\n";
  return s;
}

std::vector<std::string> SplitSqlScript(std::string_view script, int kind) {
  std::vector<std::string> pieces;
  std::string current;
  bool meaningful = false;  // current holds more than blanks and comments
  auto flush = [&] {
    size_t b = current.find_first_not_of(" \t\r\n");
    size_t e = current.find_last_not_of(" \t\r\n");
    if (meaningful && b != std::string::npos) pieces.push_back(current.substr(b, e - b + 1));
    current.clear();
    meaningful = false;
  };
  size_t i = 0;
  bool atLineStart = true;
  while (i < script.size()) {
    char ch = script[i];
    if (kind == kDbSqlServer && atLineStart) {
      size_t end = script.find('\n', i);
      std::string line = Trim(std::string(
          script.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (SameFieldName(Trim(line), "GO")) {
        flush();
        i = end == std::string_view::npos ? script.size() : end + 1;
        continue;
      }
    }
    atLineStart = false;
    if (ch == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      size_t end = script.find('\n', i);
      size_t stop = end == std::string_view::npos ? script.size() : end;
      current.append(script.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`' || (ch == '[' && kind == kDbSqlServer)) {
      char close = ch == '[' ? ']' : ch;
      size_t j = i + 1;
      while (j < script.size()) {
        if (script[j] == '\\' && kind == kDbMySql && ch == '\'' && j + 1 < script.size()) {
          j += 2;
          continue;
        }
        if (script[j] == close) {
          if (j + 1 < script.size() && script[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      size_t stop = std::min(j + 1, script.size());
      current.append(script.substr(i, stop - i));
      meaningful = true;
      i = stop;
      continue;
    }
    if (ch == ';' && kind != kDbSqlServer) {
      flush();
      ++i;
      continue;
    }
    if (ch == '\n') atLineStart = true;
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') meaningful = true;
    current += ch;
    ++i;
  }
  flush();
  return pieces;
}

}  // namespace qw
