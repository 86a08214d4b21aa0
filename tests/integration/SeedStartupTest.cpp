// The real server on an empty data folder: the database it makes is ready for a shop.
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/SeedData.h"
#include "platform/IniFile.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class SeedStartupTest : public test::ServerFixture {
 protected:
  void SetUp() override { PrepareInstalledDataFolder(); }

  // Runs one start: waits for the listener, lets check talk to it, stops.
  void RunOnce(const std::function<void()>& check) {
    auto server = Start();
    FrameClient c = Connect(*server);
    ASSERT_TRUE(c.Valid());
    check();
    Stop(*server);
  }

  // The rows of a query on the database file (the default one unless named), each as its
  // first column's text.
  std::vector<std::string> Column(const std::string& sql, std::string file = {}) {
    if (file.empty()) file = DatabaseFile();
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  std::map<std::string, std::string> Counts() {
    std::map<std::string, std::string> counts;
    for (const char* table :
         {"Operators", "OperatorsGroups", "OperationsOperatorsGroups", "Users", "Groups", "Rates",
          "WeeklyRatePlans", "ScheduledTasks", "Locations", "VoIPZoneRates", "Products"})
      counts[table] = Column(std::string("Select Count(*) From ") + table).at(0);
    return counts;
  }
};

TEST_F(SeedStartupTest, EmptyDataFolderGivesAUsableDatabaseOnce) {
  // The shipped texts, every language: the default operator's login and password are
  // texts 345 and 131 of the language the server chose.
  TTextTable texts;
  TComponentTable components;
  ParseLanguageText(test::ReadFile(Data("language.txt")), 0, kHighestLanguage, texts, components);

  std::map<std::string, std::string> first;
  RunOnce([&] {
    std::vector<std::string> logins = Column("Select Login From Operators");
    ASSERT_EQ(logins.size(), 1u) << Log();
    int language = -1;
    for (int l = 0; l <= kHighestLanguage; ++l)
      if (texts[l].size() > 345 && texts[l][345] == logins[0]) language = l;
    ASSERT_GE(language, 0) << "the operator's login is no text 345: " << logins[0];
    std::string password = texts[language][131];
    ASSERT_FALSE(password.empty());

    FrameClient console = *FrameClient::ConnectWithin(CommandPort(), 5s);
    console.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=1");
    EXPECT_EQ(console.Request("TipoMessaggio=253\r\nLogin=" + logins[0] + "\r\nPassword=wrong"),
              "IDOperator=-1");
    std::string reply =
        console.Request("TipoMessaggio=253\r\nLogin=" + logins[0] + "\r\nPassword=" + password);
    EXPECT_EQ(reply, "IDOperator=" + Column("Select IDOperator From Operators").at(0));
    // Every right, as the first operator.
    std::string login = console.Request("TipoMessaggio=254\r\n" + reply);
    EXPECT_EQ(login.rfind("IDOperatorSession=", 0), 0u) << login;

    // The demo customer, on the seeded plan and group.
    EXPECT_EQ(Column("Select Login From Users"), std::vector<std::string>{"demo2026"});
    EXPECT_EQ(Column("Select Count(*) From Users u, Groups g, WeeklyRatePlans w Where "
                     "u.IDGroup=g.IDGroup And u.IDWeeklyRatePlan=w.IDWeeklyRatePlan"),
              std::vector<std::string>{"1"});
    // The seeded tasks that run on a calendar have their next run planned.
    EXPECT_EQ(Column("Select Count(*) From ScheduledTasks Where ScheduleType In (0,1,2) And "
                     "(NextPlannedExecution Is Null Or NextPlannedExecution <= 0)"),
              std::vector<std::string>{"0"});
    EXPECT_NE(Column("Select Count(*) From ScheduledTasks Where ScheduleType In (0,1,2)"),
              std::vector<std::string>{"0"});
    first = Counts();
  });
  EXPECT_EQ(first["ScheduledTasks"], "3");
  EXPECT_EQ(first["Locations"], "1");
  EXPECT_EQ(Log().find("PopolaTabelleDB"), std::string::npos) << Log();

  // A second start seeds nothing.
  RunOnce([&] { EXPECT_EQ(Counts(), first); });
}

// An ini written on Windows names the database folder as a Windows path: the server finds
// the database that is there, as the folder step finds the folder, and changes nothing.
TEST_F(SeedStartupTest, AWindowsPathToTheDatabaseFolderFindsTheDatabaseThere) {
  const std::string folder = root_.Path() + "/Torvanelle/Shop DB";
  const std::string file = folder + "/TorvanelleQuaywise4.db";
  auto writeIni = [&](const std::string& path) {
    test::WriteFile(Data("QuaywiseServer.ini"), "[DB]\r\nAccessDataPathname=" + path + "\r\n");
  };
  // The shop's database, made in that folder by a start given our own path to it.
  writeIni(folder);
  RunOnce([] {});
  ASSERT_EQ(Column("Select Count(*) From Operators", file), std::vector<std::string>{"1"}) << Log();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "Update Users Set Login='shop01'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  const std::string windowsPath = "C:\\ProgramData\\Torvanelle\\Shop DB";
  writeIni(windowsPath);
  RunOnce([&] {
    // The shop's own customer logs in: the server reads that database.
    FrameClient pc = *FrameClient::ConnectWithin(CommandPort(), 5s);
    std::string hello = pc.Request(
        "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-01\r\nWINDOWS=FALSE\r\nVersione=450"
        "\r\nPOSTLOGIN=FALSE");
    EXPECT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
    std::string login = pc.Request(
        "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-01\r\nIP=10.0.0.21\r\nLogin=shop01"
        "\r\nPassword=" +
            ComputePasswordMD5(kDemoPassword),
        30s);
    EXPECT_NE(login.find("IDSession="), std::string::npos) << login << Log();
  });
  EXPECT_EQ(Log().find("Database file not found"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Unable to connect to the database"), std::string::npos) << Log();
  // Nothing was seeded anew, here or in the default folder, and the setting stays.
  EXPECT_EQ(Column("Select Count(*) From Operators", file), std::vector<std::string>{"1"});
  EXPECT_EQ(Column("Select Login From Users", file), std::vector<std::string>{"shop01"});
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
  EXPECT_EQ(TIniFile(Data("QuaywiseServer.ini")).ReadString("DB", "AccessDataPathname", ""),
            windowsPath);
}

}  // namespace
}  // namespace qw
