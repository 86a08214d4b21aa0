#include "DatabaseFixture.h"
#include "datastore/RecordLookups.h"
#include "datastore/StartupCleanup.h"

namespace qw {
namespace {

using test::DatabaseTest;

TEST_P(DatabaseTest, GroupAndPlanLookups) {
  Start();
  EXPECT_EQ(GetFirstGroupID(), 0);  // empty table: the aggregate has no value
  EXPECT_EQ(GetFirstWeeklyRatePlanID(), 0);
  EXPECT_EQ(GetGroupName(1), "");
  EXPECT_EQ(FindGroupByName("none"), 0);

  int64_t a = Db().InsertRecord("Groups", [] {
    TDbRecord r;
    r.Set("Name", "Clienti \xA7");
    return r;
  }());
  int64_t b = Db().InsertRecord("Groups", [] {
    TDbRecord r;
    r.Set("Name", "It's \\ hostile' OR '1'='1");
    return r;
  }());
  int64_t c = Db().InsertRecord("Groups", [] {
    TDbRecord r;
    r.Set("Name", "Clienti \xA7");
    return r;
  }());
  Db().ExecSQL("Insert into WeeklyRatePlans (Name) Values ('Standard')");
  int64_t plan = Scalar("Select Max(IDWeeklyRatePlan) From WeeklyRatePlans").AsInteger();

  EXPECT_EQ(GetFirstGroupID(), a);
  EXPECT_EQ(GetGroupName(b), "It's \\ hostile' OR '1'='1");
  EXPECT_EQ(FindGroupByName("Clienti \xA7"), a);  // twice: the first row
  EXPECT_EQ(FindGroupByName("CLIENTI \xA7"), a);  // names compare without case
  EXPECT_EQ(FindGroupByName("It's \\ hostile' OR '1'='1"), b);
  EXPECT_EQ(FindGroupByName("x' OR '1'='1"), 0);
  EXPECT_GT(c, b);
  EXPECT_EQ(GetFirstWeeklyRatePlanID(), plan);
  EXPECT_EQ(GetWeeklyRatePlanName(plan), "Standard");
  EXPECT_EQ(GetWeeklyRatePlanName(plan + 1), "");
  EXPECT_EQ(FindWeeklyRatePlanByName("standard"), plan);
}

TEST_P(DatabaseTest, LoginsAndUserRemoval) {
  Start();
  const std::string hostile = "bob' OR 'a'='a";
  Db().ExecSQL("Insert into Users (IDUser, Login) Values (1, 'alice')");
  Db().ExecSQL("Insert into Users (IDUser, Login) Values (2, " + Db().Dialect().QuotedStr(hostile) +
               ")");
  EXPECT_FALSE(LoginUsedByOtherUser("alice", 1));  // the user's own login
  EXPECT_TRUE(LoginUsedByOtherUser("alice", 2));
  EXPECT_TRUE(LoginUsedByOtherUser("ALICE", 2));
  EXPECT_FALSE(LoginUsedByOtherUser("x' OR '1'='1", 9));
  EXPECT_TRUE(LoginUsedByOtherUser(hostile, 1));
  EXPECT_FALSE(LoginUsedByOtherUser("bob", 1));

  Db().ExecSQL("Insert into Sessions (IDUser) Values (1)");
  Db().ExecSQL("Insert into Sessions (IDUser) Values (1)");
  Db().ExecSQL("Insert into Sessions (IDUser) Values (2)");
  DeleteUserAndSessions(1);
  EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 1);
  EXPECT_EQ(Scalar("Select Count(*) From Sessions").AsInteger(), 1);
  EXPECT_EQ(Scalar("Select IDUser From Sessions").AsInteger(), 2);
}

TEST_P(DatabaseTest, StartupCleanupClearsThePreviousRun) {
  Start();
  Db().ExecSQL("Insert into Sessions (IDUser, OpenedSession) Values (1, 1)");
  Db().ExecSQL("Insert into Users (Login, Logged, UserType) Values ('kept', 1, 0)");
  Db().ExecSQL("Insert into Users (Login, Logged, UserType) Values ('kiosk', 1, 3)");
  struct Row {
    int type, connection, user, flags;
  } rows[] = {
      {1, 0, 7, 59},  // wired PC with a customer: flags 2 and 8 cleared
      {1, 1, 0, 0},   // hotspot device: removed
      {1, 3, 5, 2},   // remote-location device: removed
      {2, 1, 0, 1},   // a phone on the hotspot: kept
      {1, 0, 0, 63},  // no customer: flags untouched
  };
  for (const Row& r : rows)
    Db().ExecSQL(
        "Insert into Workstations (IDWorkstationType, ConncectionType, IDUser, InfoFlags) "
        "Values (" +
        std::to_string(r.type) + ", " + std::to_string(r.connection) + ", " +
        std::to_string(r.user) + ", " + std::to_string(r.flags) + ")");
  StartupCleanup();
  EXPECT_FALSE(GetFieldBool(Scalar("Select OpenedSession From Sessions")));
  EXPECT_EQ(Scalar("Select Count(*) From Users").AsInteger(), 1);
  EXPECT_FALSE(GetFieldBool(Scalar("Select Logged From Users")));
  auto q = Db().NewQuery(
      "Select IDWorkstationType, ConncectionType, IDUser, InfoFlags From Workstations Order By "
      "IDWorkstation");
  q->Open();
  std::vector<std::vector<int64_t>> left;
  for (; !q->Eof(); q->Next())
    left.push_back({q->FieldByName("IDWorkstationType").AsInteger(),
                    q->FieldByName("ConncectionType").AsInteger(),
                    q->FieldByName("IDUser").AsInteger(), q->FieldByName("InfoFlags").AsInteger()});
  std::vector<std::vector<int64_t>> expected = {{1, 0, 0, 49}, {2, 1, 0, 1}, {1, 0, 0, 63}};
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace qw
