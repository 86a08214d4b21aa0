#include <filesystem>
#include <map>
#include <set>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/Operatore.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "DatabaseFixture.h"
#include "datastore/FailingConnection.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/SeedData.h"

namespace qw {
namespace {

using test::DatabaseTest;

// Texts with a quote, a double quote and a backslash, which must reach the rows as they are.
std::string FakeText(int32_t id) {
  if (id == 362) return "Group's \"main\" \\ one";
  if (id == 131) return "s3cret'pw";
  return "T" + std::to_string(id);
}

TSeedValues TestValues(bool international) {
  TSeedValues v;
  v.international = international;
  v.language = 3;
  v.translate = FakeText;
  v.operatorPasswordKey = "test-key";
  v.locationHostname = "192.168.1.100";
  v.nasIdentifier = "NASID42";
  v.devicePassword = "router-pw";
  v.hostsAllowed = kDefaultHostsAllowed;
  return v;
}

// A reference column and the table whose key it names (the key columns themselves, and the
// columns that name a key under another name).
std::map<std::string, std::string> ReferenceColumns() {
  std::map<std::string, std::string> refs;
  for (const TTableDef& t : SchemaCatalogue()) refs[UpperCase(t.key)] = t.name;
  refs["IDCONSTANTRATE"] = "Rates";
  refs["IDOUTOFSTEPRATE"] = "Rates";
  refs["IDWIFIWEEKLYRATEPLAN"] = "WeeklyRatePlans";
  refs["IDVOIPCONSTANTRATE"] = "VoIPRates";
  refs["IDMENU"] = "WorkstationsMenu";
  refs["IDPARENTMENUITEM"] = "WorkstationsMenu";
  refs["IDKIOSKGROUP"] = "Groups";
  return refs;
}

// Counts the plannings the seed asks for.
class CountingPlanner : public TTaskPlanner {
 public:
  void RecalcAllTasks() override { ++count; }
  int count = 0;
};

class SeedDataTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TaskPlanner.Set(planner_);
  }
  void TearDown() override {
    TaskPlanner.Clear();
    DatabaseTest::TearDown();
  }

  int64_t Count(const std::string& table) {
    return Scalar("Select Count(*) From " + table).AsInteger();
  }
  std::map<std::string, int64_t> Counts() {
    std::map<std::string, int64_t> counts;
    for (const TTableDef& t : SchemaCatalogue()) counts[t.name] = Count(t.name);
    return counts;
  }
  void Seed(bool international = false) {
    TSeedValues v = TestValues(international);
    PopolaTabelleDB(Db(), &v);
  }

  // Every non-zero reference of every row names an existing row; the number checked.
  int CheckReferences() {
    auto refs = ReferenceColumns();
    int checked = 0;
    for (const TTableDef& t : SchemaCatalogue()) {
      for (const TColumnDef& c : t.columns) {
        auto it = refs.find(UpperCase(c.name));
        if (it == refs.end()) continue;
        const TTableDef* target = FindTable(it->second);
        auto q = Db().NewQuery("Select " + c.name + " From " + t.name);
        q->Open();
        for (; !q->Eof(); q->Next()) {
          int64_t id = q->FieldByName(c.name).AsInteger();
          if (id == 0) continue;
          ++checked;
          EXPECT_EQ(Scalar("Select Count(*) From " + target->name + " Where " + target->key + "=" +
                           std::to_string(id))
                        .AsInteger(),
                    1)
              << t.name << "." << c.name << "=" << id << " names no row of " << target->name;
        }
      }
    }
    return checked;
  }

  // The references that the seeded rows must have (none of them may be left at 0).
  void ExpectRequiredReferences() {
    const char* required[] = {
        "Select IDGroup From Users",
        "Select IDWeeklyRatePlan From Users",
        "Select IDWIFIWeeklyRatePlan From Users",
        "Select IDVoIPWeeklyRatePlan From Users",
        "Select IDDocumentType From Users",
        "Select IDOperatorsGroup From Operators",
        "Select Min(IDRate) From RangeSteps",
        "Select Min(IDWeeklyRatePlan) From TrafficRates",
        "Select Min(IDWeeklyRatePlan) From TimeRates",
        "Select Min(IDWeeklyRatePlan) From FlatRates",
        "Select IDConstantRate From WeeklyRatePlans",
        "Select IDVoIPConstantRate From VoIPWeeklyRatePlans",
        "Select Min(IDVoIPRate) From VoIPZoneRates",
        "Select Min(IDApplication) From ApplicationsGroup",
        "Select Min(IDMenu) From Applications",
        "Select Max(IDParentMenuItem) From WorkstationsMenu",
    };
    for (const char* sql : required) EXPECT_NE(Scalar(sql).AsInteger(), 0) << sql;
    // The document of the demo customer is the fifth type, the rates of the steps the
    // stepped one.
    EXPECT_EQ(Scalar("Select Description From DocumentTypes Where IDDocumentType=(Select "
                     "IDDocumentType From Users)")
                  .AsString(),
              "T365");
    EXPECT_EQ(Scalar("Select TypeBySteps From Rates Where IDRate=(Select Min(IDRate) From "
                     "RangeSteps)")
                  .AsInteger(),
              1);
  }

  std::shared_ptr<CountingPlanner> planner_ = std::make_shared<CountingPlanner>();
  const int& recalcs_ = planner_->count;
};

TEST_P(SeedDataTest, EmptyDatabaseGetsEveryRowWithItsReferences) {
  Start();
  Seed();
  EXPECT_EQ(recalcs_, 1);
  std::map<std::string, int64_t> expected = {
      {"Users", 1},
      {"Groups", 1},
      {"Applications", 2},
      {"ApplicationsGroup", 2},
      {"ProductCategories", 3},
      {"Rates", 2},
      {"RangeSteps", 4},
      {"WeeklyRatePlans", 1},
      {"EnabledPorts", 24},
      {"Products", 9},
      {"Bookmarks", 6},
      {"DocumentTypes", 5},
      {"VoIPRates", 1},
      {"VoIPWeeklyRatePlans", 1},
      {"VoIPZoneRates", 3},
      {"Operators", 1},
      {"OperatorsGroups", 2},
      {"OperationsOperatorsGroups", 112 + DefaultRightsOfGroup2().size()},
      {"CheckoutOperationTypes", 12},
      {"TrafficRates", 4},
      {"TimeRates", 4},
      {"FlatRates", 3},
      {"WorkstationTypes", 8},
      {"WorkstationsMenu", 2},
      {"Locations", 1},
      {"ScheduledTasks", 3},
  };
  std::map<std::string, int64_t> counts = Counts();
  for (const auto& [table, n] : counts) {
    auto it = expected.find(table);
    EXPECT_EQ(n, it == expected.end() ? 0 : it->second) << table;
  }
  EXPECT_GT(CheckReferences(), 200);
  ExpectRequiredReferences();

  // The texts arrive as they are, whatever quotes and backslashes they hold.
  EXPECT_EQ(Scalar("Select Name From Groups").AsString(), FakeText(362));
  EXPECT_EQ(Scalar("Select Login From Operators").AsString(), "T345");
  EXPECT_EQ(UnscrambleString(Scalar("Select Password From Operators").AsString(), "test-key"),
            FakeText(131));
  EXPECT_EQ(Scalar("Select Description From CheckoutOperationTypes Where "
                   "IDCheckoutOperationType=12")
                .AsString(),
            "T358");
  EXPECT_EQ(Scalar("Select Description From TrafficRates Where Mb=5120").AsString(), "5 GB/T359");
  EXPECT_EQ(Scalar("Select " + Db().Dialect().QuoteSQLName("Limit") +
                   " From TimeRates Where Minutes=1200")
                .AsInteger(),
            3);
  EXPECT_DOUBLE_EQ(Scalar("Select Cost From RangeSteps Where UpToMinutes=120").AsFloat(), 1.5);
  EXPECT_DOUBLE_EQ(Scalar("Select SMSCost From Rates Where TypeBySteps=1").AsFloat(), 0.25);

  // The demo customer can log in with the demo password.
  auto user = Db().NewQuery("Select * From Users");
  user->Open();
  EXPECT_EQ(user->FieldByName("Login").AsString(), kDemoLogin);
  EXPECT_EQ(user->FieldByName("PasswordMD5").AsString(), ComputePasswordMD5(kDemoPassword));
  EXPECT_EQ(user->FieldByName("Balance").AsMoney(), Money::FromCents(2500));
  EXPECT_EQ(user->FieldByName("NavigationMode").AsInteger(), 1);
  EXPECT_EQ(user->FieldByName("Language").AsInteger(), 3);
  EXPECT_EQ(user->FieldByName("UserType").AsInteger(), 0);
  EXPECT_FALSE(GetFieldBool(user->FieldByName("Disabled")));
  EXPECT_EQ(user->FieldByName("City").AsString(), "Roma");
  EXPECT_FALSE(user->FieldByName("Address").AsString().empty());

  auto location = Db().NewQuery("Select * From Locations");
  location->Open();
  EXPECT_EQ(location->FieldByName("NASIdentifier").AsString(), "NASID42");
  EXPECT_EQ(location->FieldByName("Hostname").AsString(), "192.168.1.100");
  EXPECT_EQ(location->FieldByName("Password").AsString(), "router-pw");
  EXPECT_EQ(location->FieldByName("HostsAllowed").AsString(), kDefaultHostsAllowed);
  EXPECT_EQ(location->FieldByName("IP3").AsInteger(), 50);

  // The tasks: weekly complete backup, partial backup every 3 hours until 23:00, monthly
  // compression.
  auto tasks = Db().NewQuery("Select * From ScheduledTasks Order By TaskType");
  tasks->Open();
  ASSERT_EQ(tasks->RecordCount(), 3u);
  EXPECT_EQ(tasks->FieldByName("ScheduleType").AsInteger(), 1);
  EXPECT_EQ(tasks->FieldByName("ScheduleEachDayOfWeek").AsString(), "2,4,6");
  EXPECT_NEAR(TimePart(tasks->FieldByName("StartTime").AsDateTime()), 0.5, 1e-9);
  EXPECT_TRUE(tasks->FieldByName("RepeatUntil").IsNull());
  EXPECT_EQ(tasks->FieldByName("DataExtraFields").AsString(),
            "IncludeImageFiles=True\r\nDeleteOldFile=False\r\nFileAgeDays=365");
  tasks->Next();
  EXPECT_TRUE(GetFieldBool(tasks->FieldByName("RepeatTask")));
  EXPECT_EQ(tasks->FieldByName("RepeatEachMinOrHour").AsInteger(), 3);
  EXPECT_NEAR(TimePart(tasks->FieldByName("RepeatUntil").AsDateTime()), 23.0 / 24, 1e-9);
  tasks->Next();
  EXPECT_EQ(tasks->FieldByName("ScheduleType").AsInteger(), 2);
  EXPECT_EQ(tasks->FieldByName("ScheduleEachDayOfMonth").AsString(), "1");

  // A second start seeds nothing, not even the tasks.
  Seed();
  EXPECT_EQ(Counts(), counts);
  EXPECT_EQ(recalcs_, 1);
}

TEST_P(SeedDataTest, EditionPicksAddressZonesAndSmsMenu) {
  for (bool international : {false, true}) {
    SCOPED_TRACE(international ? "international" : "national");
    Start();
    for (const TTableDef& t : SchemaCatalogue()) Db().ExecSQL("Delete From " + t.name);
    Seed(international);
    auto user = Db().NewQuery("Select * From Users");
    user->Open();
    ASSERT_FALSE(user->Eof());
    EXPECT_EQ(user->FieldByName("City").AsString(), international ? "Rome" : "Roma");
    EXPECT_EQ(user->FieldByName("Address").AsString().empty(), international);
    EXPECT_EQ(user->FieldByName("DocumentIssuedBy").AsString().empty(), international);
    EXPECT_EQ(user->FieldByName("Province").AsString(), "RM");
    EXPECT_EQ(GetFieldBool(Scalar("Select SendSMSMenu From Groups")), !international);
    auto zones = Db().NewQuery("Select ZoneCode From VoIPZoneRates Order By ZoneCode");
    zones->Open();
    std::vector<std::string> codes;
    for (; !zones->Eof(); zones->Next()) codes.push_back(zones->FieldByName("ZoneCode").AsString());
    std::vector<std::string> want =
        international ? std::vector<std::string>{"00", "001", "0033", "0034", "00351", "0055"}
                      : std::vector<std::string>{"00", "0039", "00393"};
    EXPECT_EQ(codes, want);
    EXPECT_GT(CheckReferences(), 200);
  }
}

TEST_P(SeedDataTest, DatabaseWithAnOperatorReceivesNothing) {
  Start();
  Db().ExecSQL("Insert into Operators (Login, IDOperatorsGroup) Values ('boss', 1)");
  Seed();
  std::map<std::string, int64_t> counts = Counts();
  for (const auto& [table, n] : counts) EXPECT_EQ(n, table == "Operators" ? 1 : 0) << table;
  EXPECT_EQ(recalcs_, 0);
}

// A seed that fails outside its statements leaves nothing behind, says so in the log, and
// the next start seeds the whole database with consistent references (on MariaDB the keys
// of the rolled-back rows are not given again).
TEST_P(SeedDataTest, FailedSeedIsLoggedRolledBackAndRetried) {
  Start();
  {
    test::ScopedFailures failures(Db(), nullptr);
    failures.RefuseCommits();
    Seed();
  }
  EXPECT_NE(Log().find("PopolaTabelleDB error : EDatabaseError:injected commit failure\",\"0\""),
            std::string::npos)
      << Log();
  for (const auto& [table, n] : Counts()) EXPECT_EQ(n, 0) << table;
  EXPECT_EQ(recalcs_, 0);

  Seed();
  EXPECT_EQ(Count("Operators"), 1);
  EXPECT_EQ(Count("Users"), 1);
  EXPECT_GT(CheckReferences(), 200);
  ExpectRequiredReferences();
  EXPECT_EQ(recalcs_, 1);
}

// A statement that fails is logged and skipped; the rest of the seed goes on.
TEST_P(SeedDataTest, AFailingStatementIsSkipped) {
  Start();
  Db().ExecSQL(
      "Insert into CheckoutOperationTypes (IDCheckoutOperationType, Description) "
      "Values (5, 'mine')");
  Seed();
  EXPECT_EQ(Count("CheckoutOperationTypes"), 12);
  EXPECT_EQ(Scalar("Select Description From CheckoutOperationTypes Where "
                   "IDCheckoutOperationType=5")
                .AsString(),
            "mine");
  EXPECT_EQ(Count("Operators"), 1);
  EXPECT_EQ(Count("ScheduledTasks"), 3);
  EXPECT_NE(Log().find("error raised, with message : "), std::string::npos) << Log();
  EXPECT_EQ(recalcs_, 1);
}

// The default tasks after a takeover, with their next runs computed.
TEST_P(SeedDataTest, DefaultTasksAlone) {
  Start();
  PopolaCommonNuoveTabellaV4(Db());
  EXPECT_EQ(Count("ScheduledTasks"), 3);
  EXPECT_EQ(Count("Operators"), 0);
  EXPECT_EQ(recalcs_, 1);
}

// The program's own values: the texts of the shipped language file (the operator's
// password is text 131), the configured device password.
TEST_P(SeedDataTest, SeedFromTheRunningProgram) {
  Start();
  std::filesystem::copy_file(test::SourceDir() + "/data/language.txt", data_.File("language.txt"));
  ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
  PopolaTabelleDB(Db());
  auto op = Db().NewQuery("Select * From Operators");
  op->Open();
  ASSERT_FALSE(op->Eof());
  EXPECT_EQ(op->FieldByName("Login").AsString(), Translate(345));
  EXPECT_EQ(UnscrambleString(op->FieldByName("Password").AsString(), OperatorPasswordKey()),
            Translate(131));
  EXPECT_EQ(Scalar("Select Password From Locations").AsString(), kDefaultDevicePassword);
  std::string nas = Scalar("Select NASIdentifier From Locations").AsString();
  ASSERT_GE(nas.size(), 6u);
  EXPECT_EQ(nas.substr(0, 5), "NASID");
  EXPECT_LT(std::stoi(nas.substr(5)), 1000);
}

QW_DATABASE_TEST_P(SeedDataTest);

TEST(SeedValues, FollowTheEdition) {
  SetInternationalEdition(true);
  EXPECT_TRUE(TSeedValues::Current().international);
  SetInternationalEdition(false);
  TSeedValues v = TSeedValues::Current();
  EXPECT_FALSE(v.international);
  EXPECT_EQ(v.devicePassword, kDefaultDevicePassword);
  EXPECT_EQ(v.operatorPasswordKey, std::string(kDefaultOperatorPasswordKey));
  EXPECT_EQ(v.hostsAllowed, kDefaultHostsAllowed);
}

// SQL Server does not run here: its seed statements are checked as text.
class RecordingSink : public TSeedSink {
 public:
  int Kind() const override { return kDbSqlServer; }
  int64_t Insert(const std::string& accessSpelling) override {
    statements.push_back(TSqlDialect(kDbSqlServer).AdaptAccessSpelling(accessSpelling));
    return static_cast<int64_t>(statements.size()) + 100;
  }
  std::vector<std::string> statements;
  std::string Find(std::string_view prefix) const {
    for (const std::string& s : statements)
      if (s.rfind(prefix, 0) == 0) return s;
    return {};
  }
};

TEST(SeedDataText, SqlServerStatements) {
  RecordingSink sink;
  WriteSeedRows(sink, TestValues(false));
  WriteDefaultTasks(sink);
  ASSERT_FALSE(sink.statements.empty());
  for (const std::string& s : sink.statements) {
    EXPECT_EQ(s.rfind("INSERT INTO ", 0), 0u) << s;
    // Every text is a single-quoted literal; no double-quoted one is left.
    EXPECT_EQ(s.find("[Password]"), std::string::npos) << s;
  }
  EXPECT_NE(sink.Find("INSERT INTO Groups").find("'Group''s \"main\" \\ one'"), std::string::npos);
  EXPECT_NE(sink.Find("INSERT INTO TrafficRates").find("[Limit]"), std::string::npos);
  EXPECT_NE(sink.Find("INSERT INTO ScheduledTasks").find("'18991230 12:00:00'"), std::string::npos)
      << sink.Find("INSERT INTO ScheduledTasks");
  std::string users = sink.Find("INSERT INTO Users");
  EXPECT_NE(users.find("Password, PasswordMD5"), std::string::npos) << users;
  EXPECT_NE(users.find("25.0000"), std::string::npos) << users;
}

}  // namespace
}  // namespace qw
