// The subscription credit reset on the embedded database and on MariaDB.
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/SqlDialect.h"
#include "scheduler/SubscriptionCreditReset.h"
#include "support/TestValues.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

constexpr int kTrafficMode = 2, kTimeMode = 4;
constexpr int kMb = 100, kMinutes = 90;
constexpr int kOldKB = 5;
const double kOldTime = 1.0 / 1440;

using test::At;

class CreditResetTest : public test::ConfiguredDatabaseTest {
 protected:
  void SetUp() override {
    ConfiguredDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int limit : {1, 2, 3, -10}) {
      TDbRecord traffic;
      traffic.Set("Description", "traffic");
      traffic.Set("Mb", kMb);
      traffic.Set("Limit", limit);
      trafficRate_[limit] = Db().InsertRecord("TrafficRates", traffic);
      TDbRecord time;
      time.Set("Description", "time");
      time.Set("Minutes", kMinutes);
      time.Set("Limit", limit);
      timeRate_[limit] = Db().InsertRecord("TimeRates", time);
    }
  }
  struct User {
    int mode = kTrafficMode;
    int limit = 1;
    std::optional<TDateTime> lastReset;
    bool withExpiration = false;
    TDateTime flatStart = 0, flatEnd = 0;
  };
  int64_t AddUser(const User& u) {
    TDbRecord r;
    r.Set("Login", "u" + std::to_string(++users_));
    r.Set("NavigationMode", u.mode);
    r.Set("IDCurrentSubscription",
          u.mode == kTimeMode ? timeRate_.at(u.limit) : trafficRate_.at(u.limit));
    r.Set("AvailableKB", kOldKB);
    r.Set("AvailableTime", TDbValue::FromDateTime(kOldTime));
    r.Set("LastCreditDateReset", u.lastReset ? TDbValue::FromDateTime(*u.lastReset) : TDbValue());
    r.Set("SubscriptionWithExpiration", u.withExpiration);
    r.Set("FlatStartingDate", TDbValue::FromDateTime(u.flatStart));
    r.Set("FlatEndDate", TDbValue::FromDateTime(u.flatEnd));
    return Db().InsertRecord("Users", r);
  }
  TDbValue Column(int64_t id, const char* column) {
    return Scalar(std::string("Select ") + column +
                  " From Users Where IDUser=" + std::to_string(id));
  }
  bool Renewed(int64_t id, int mode) {
    if (mode == kTimeMode) {
      double t = Column(id, "AvailableTime").AsDateTime();
      EXPECT_TRUE(std::abs(t - kOldTime) < 1e-9 || std::abs(t - kMinutes / 1440.0) < 1e-9) << t;
      return std::abs(t - kMinutes / 1440.0) < 1e-9;
    }
    int64_t kb = Column(id, "AvailableKB").AsInteger();
    EXPECT_TRUE(kb == kOldKB || kb == kMb * 1024) << kb;
    return kb == kMb * 1024;
  }
  // The first tick of the day: the reset runs at 00:01 of today.
  void RunOn(TDateTime today) {
    clock_.Set(today + 1.0 / 1440);
    ResetSubscriptionCredits();
  }

  test::ScopedTimeZone rome_{"Europe/Rome"};
  test::VirtualClock clock_{CivilDateTime{2026, 3, 16, 0, 1, 0, 0}};
  std::map<int, int64_t> trafficRate_, timeRate_;
  int users_ = 0;
};

// 16 March 2026 is a Monday.
TEST_P(CreditResetTest, EachPeriodIsRenewedOnItsFirstDay) {
  struct Case {
    const char* what;
    int limit;
    TDateTime today;
    std::optional<TDateTime> lastReset;
    bool renewed;
    bool withExpiration = false;
    TDateTime flatStart = 0, flatEnd = 0;
  } cases[] = {
      {"daily, reset yesterday", 1, At(2026, 3, 16), At(2026, 3, 15), true},
      {"daily, reset today", 1, At(2026, 3, 16), At(2026, 3, 16), false},
      {"weekly, reset on Sunday", 2, At(2026, 3, 16), At(2026, 3, 15, 23, 50), true},
      {"weekly, reset on Monday morning", 2, At(2026, 3, 17), At(2026, 3, 16, 8), false},
      {"weekly, the next Monday", 2, At(2026, 3, 23), At(2026, 3, 16, 8), true},
      {"monthly, the 1st", 3, At(2026, 4, 1), At(2026, 3, 31), true},
      {"monthly, within the month", 3, At(2026, 3, 31), At(2026, 3, 1), false},
      {"monthly, over the year end", 3, At(2027, 1, 1), At(2026, 12, 15), true},
      {"every 10 days, day d+10", -10, At(2026, 3, 16), At(2026, 3, 6), true},
      {"every 10 days, day d+9", -10, At(2026, 3, 16), At(2026, 3, 7), false},
      {"every 10 days, reset with a time of day", -10, At(2026, 3, 16), At(2026, 3, 6, 15, 30),
       true},
      {"every 10 days over the leap day", -10, At(2028, 3, 1), At(2028, 2, 20), true},
      {"every 10 days, before the leap day is out", -10, At(2028, 2, 29), At(2028, 2, 20), false},
      {"expired yesterday", 1, At(2026, 3, 16), At(2026, 3, 15), false, true, At(2026, 3, 1),
       At(2026, 3, 15)},
      {"expiring today", 1, At(2026, 3, 16), At(2026, 3, 15), true, true, At(2026, 3, 1),
       At(2026, 3, 16)},
      {"starting tomorrow", 1, At(2026, 3, 16), At(2026, 3, 15), false, true, At(2026, 3, 17),
       At(2026, 3, 31)},
      {"started today at 09:00", 1, At(2026, 3, 16), At(2026, 3, 15), true, true,
       At(2026, 3, 16, 9), At(2026, 3, 20)},
      {"without expiration, dates past", 1, At(2026, 3, 16), At(2026, 3, 15), true, false,
       At(2026, 3, 1), At(2026, 3, 15)},
  };
  for (const Case& c : cases) {
    for (int mode : {kTrafficMode, kTimeMode}) {
      SCOPED_TRACE(std::string(c.what) + (mode == kTimeMode ? " (time)" : " (traffic)"));
      Db().ExecSQL("Delete From Users");
      int64_t id = AddUser({mode, c.limit, c.lastReset, c.withExpiration, c.flatStart, c.flatEnd});
      ServerConfig->DB.LastResetCountersDate = c.today - 1;
      RunOn(c.today);
      EXPECT_EQ(Renewed(id, mode), c.renewed);
      EXPECT_NEAR(Column(id, "LastCreditDateReset").AsDateTime(),
                  c.renewed ? c.today : *c.lastReset, 1e-6);
      EXPECT_DOUBLE_EQ(ServerConfig->DB.LastResetCountersDate, c.today);
    }
  }
}

TEST_P(CreditResetTest, OnlySubscriptionsOfTheirKindAreTouched) {
  int64_t traffic = AddUser({kTrafficMode, 1, At(2026, 3, 1)});
  int64_t prepaid = AddUser({kTrafficMode, 1, At(2026, 3, 1)});
  Db().ExecSQL("Update Users Set NavigationMode=1 Where IDUser=" + std::to_string(prepaid));
  int64_t noSubscription = AddUser({kTimeMode, 1, At(2026, 3, 1)});
  Db().ExecSQL("Update Users Set IDCurrentSubscription=0 Where IDUser=" +
               std::to_string(noSubscription));
  // A time user whose key happens to name a traffic rate only.
  int64_t crossed = AddUser({kTimeMode, 1, At(2026, 3, 1)});
  Db().ExecSQL("Update Users Set IDCurrentSubscription=" + std::to_string(trafficRate_[-10] + 100) +
               " Where IDUser=" + std::to_string(crossed));
  ServerConfig->DB.LastResetCountersDate = 0;
  RunOn(At(2026, 3, 16));
  EXPECT_TRUE(Renewed(traffic, kTrafficMode));
  EXPECT_FALSE(Renewed(prepaid, kTrafficMode));
  EXPECT_FALSE(Renewed(noSubscription, kTimeMode));
  EXPECT_FALSE(Renewed(crossed, kTimeMode));
}

TEST_P(CreditResetTest, ADayIsResetOnceAndAFailureIsTriedAgain) {
  int64_t id = AddUser({kTrafficMode, 1, At(2026, 3, 15)});
  ServerConfig->DB.LastResetCountersDate = At(2026, 3, 15);
  RunOn(At(2026, 3, 16));
  ASSERT_TRUE(Renewed(id, kTrafficMode));

  // A second start the same day renews nothing, even what looks due.
  Db().ExecSQL("Update Users Set AvailableKB=5, LastCreditDateReset=" +
               dmDBCommon->Dialect().DateToSQL(At(2026, 3, 1)) +
               " Where IDUser=" + std::to_string(id));
  clock_.AddSeconds(3600);
  ResetSubscriptionCredits();
  EXPECT_FALSE(Renewed(id, kTrafficMode));
  // The day of the reset is in the configuration file.
  TServerConfig reread(TServerConfig::Environment{data_.DataFolder(),
                                                  data_.DataFolder(),
                                                  [] { return std::string("SHOPPC"); },
                                                  [] { return 1; },
                                                  {}});
  EXPECT_DOUBLE_EQ(reread.DB.LastResetCountersDate, At(2026, 3, 16));

  // A statement that fails leaves the day unreset, so the next tick runs it all again.
  Db().ExecSQL("DROP TABLE TimeRates");
  EXPECT_THROW(RunOn(At(2026, 3, 17)), EDatabaseError);
  EXPECT_DOUBLE_EQ(ServerConfig->DB.LastResetCountersDate, At(2026, 3, 16));
  EXPECT_NE(Log().find("ExecSql error : "), std::string::npos);
}

QW_DATABASE_TEST_P(CreditResetTest);

// SQL Server has no server here: its statements as text.
TEST(CreditResetStatement, SqlServerSpelling) {
  const TSqlDialect sqlServer(kDbSqlServer);
  EXPECT_EQ(CreditResetStatement(sqlServer, false, kResetEveryNDays, 0, At(2026, 3, 16)),
            "UPDATE Users SET AvailableKB=TrafficRates.Mb*1024, LastCreditDateReset='20260316' "
            "FROM Users, TrafficRates WHERE Users.NavigationMode=2 AND "
            "Users.IDCurrentSubscription>0 AND Users.IDCurrentSubscription=TrafficRates."
            "IDTrafficRate AND TrafficRates.[Limit]<0 AND DATEADD(day, (-TrafficRates.[Limit]), "
            "CAST(CONVERT(CHAR(8), Users.LastCreditDateReset, 112) AS DATETIME))<='20260316' AND "
            "(Users.SubscriptionWithExpiration=0 OR (Users.FlatStartingDate<'20260317' AND "
            "Users.FlatEndDate>='20260316'))");
  EXPECT_EQ(CreditResetStatement(sqlServer, true, kResetWeekly, At(2026, 3, 16), At(2026, 3, 18)),
            "UPDATE Users SET AvailableTime=DATEADD(mi,TimeRates.Minutes, '18991230 00:00:00'), "
            "LastCreditDateReset='20260318' FROM Users, TimeRates WHERE Users.NavigationMode=4 AND "
            "Users.IDCurrentSubscription>0 AND Users.IDCurrentSubscription=TimeRates.IDTimeRate "
            "AND TimeRates.[Limit]=2 AND Users.LastCreditDateReset<'20260316' AND "
            "(Users.SubscriptionWithExpiration=0 OR (Users.FlatStartingDate<'20260319' AND "
            "Users.FlatEndDate>='20260318'))");
}

}  // namespace
}  // namespace qw
