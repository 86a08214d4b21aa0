#include "datastore/RecordLookups.h"

#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"

namespace qw {

namespace {

// The query opened; the caller reads its first row, if any.
std::unique_ptr<TDbQuery> OpenFirst(const std::string& sql, TDbParams params) {
  auto q = dmDBCommon->NewQuery(sql, std::move(params));
  q->Open();
  return q;
}

std::string TextOfFirst(const std::string& sql, TDbParams params, const char* field) {
  auto q = OpenFirst(sql, std::move(params));
  return q->Eof() ? std::string() : q->FieldByName(field).AsString();
}

int64_t IntegerOfFirst(const std::string& sql, TDbParams params, const char* field) {
  auto q = OpenFirst(sql, std::move(params));
  return q->Eof() ? 0 : q->FieldByName(field).AsInteger();
}

std::string FirstRow(const std::string& columns, const std::string& rest) {
  TSqlDialect d = dmDBCommon->Dialect();
  return "Select " + d.TopPrefix(1) + columns + " " + rest + d.LimitSuffix(1);
}

}  // namespace

void InitNewUserDefaults(TDbRecord& user) {
  user.Set("CreationDate", TDbValue::FromDateTime(Now()));
  user.Set("IDDocumentType", 1);
  SetFieldBool(user, "WIFIAccess", true);
  SetFieldBool(user, "DisableWIFIPostPaid", true);
  user.Set("Balance", 0.0);
  user.Set("AvailableKB", 0);
  user.Set("FlatStartingDate", TDbValue::FromDateTime(Date()));
  user.Set("FlatEndDate", TDbValue::FromDateTime(Date()));
  user.Set("IDCurrentSubscription", 0);
  user.Set("AvailableTime", TDbValue::FromDateTime(0));
  user.Set("Language", DataStoreLanguageIndex());
  user.Set("UserType", 0);
  // An empty text in a date-time column is no value.
  user.Set("TicketExpiration", TDbValue());
  user.Set("TransfersLog", "");
  for (const char* flag : {"Sold", "Transfer", "RegisteredBySMS", "Disabled",
                           "AccountWithExpiration", "SubscriptionWithExpiration"})
    SetFieldBool(user, flag, false);
  user.Set("AccountExpiration", TDbValue::FromDateTime(Date() + 7));
}

void DeleteUserAndSessions(int64_t idUser) {
  dmDBCommon->ExecSQL("Delete from Sessions Where IDUser=?", {idUser});
  dmDBCommon->ExecSQL("Delete from Users Where IDUser=?", {idUser});
}

std::string GetWeeklyRatePlanName(int64_t idWeeklyRatePlan) {
  return TextOfFirst("Select * From WeeklyRatePlans where IDWeeklyRatePlan=?", {idWeeklyRatePlan},
                     "Name");
}

std::string GetGroupName(int64_t idGroup) {
  return TextOfFirst("Select * From Groups where IDGroup=?", {idGroup}, "Name");
}

int64_t FindWeeklyRatePlanByName(const std::string& name) {
  return IntegerOfFirst(
      FirstRow("IDWeeklyRatePlan", "From WeeklyRatePlans Where Name=? Order By IDWeeklyRatePlan"),
      {name}, "IDWeeklyRatePlan");
}

int64_t FindGroupByName(const std::string& name) {
  return IntegerOfFirst(FirstRow("IDGroup", "From Groups Where Name=? Order By IDGroup"), {name},
                        "IDGroup");
}

int64_t GetFirstWeeklyRatePlanID() {
  return IntegerOfFirst("Select Min(IDWeeklyRatePlan) As MinID From WeeklyRatePlans ", {}, "MinID");
}

int64_t GetFirstGroupID() {
  return IntegerOfFirst("Select Min(IDGroup) As MinID From Groups", {}, "MinID");
}

bool LoginUsedByOtherUser(const std::string& login, int64_t idUser) {
  auto q = OpenFirst(FirstRow("IDUser", "From Users Where Login=? And IDUser<>?"), {login, idUser});
  return !q->Eof();
}

}  // namespace qw
