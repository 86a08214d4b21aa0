// The manager's customer accounts: local users for outside RADIUS logins, subscriptions,
// and navigation log text.
#include <exception>
#include <string>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/RecordLookups.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"

namespace qw {

namespace {

bool HasSubscriptions(int32_t navigationMode) {
  return navigationMode == 2 || navigationMode == 3 || navigationMode == 4;
}

std::string WithLineBreaks(std::string_view text) {
  return ReplaceAllStr("##", "\r\n", text);
}

// A whole-number column of the first row; raises when there is no row.
int64_t FirstInteger(const std::string& sql, TDbParams params, const char* field,
                     const char* what) {
  auto q = dmDBCommon->NewQuery(sql, std::move(params));
  q->Open();
  if (q->Eof()) throw EDatabaseError(std::string(what) + " not found");
  const TDbValue& v = q->FieldByName(field);
  return v.IsNull() ? 0 : v.AsInteger();
}

}  // namespace

bool TConnectionManager::CreateRadiusUser(const std::string& login, const std::string& password) {
  AssertServerLockHeld();
  const std::string name(ascii::Trim(login));
  try {
    if (name.empty() || LoginUsedByOtherUser(name, 0)) return false;
    const TServerConfig& c = *ServerConfig;
    TDbRecord u;
    InitNewUserDefaults(u);
    u.Set("Login", name);
    u.Set("Name", name);
    u.Set("MobilePhone", name);
    u.Set("LastName", "BG");
    u.Set("EMail", "");
    u.Set("Balance", 0.0);
    u.Set("Password", password);
    u.Set("PasswordMD5", ComputePasswordMD5(password));
    u.Set("IDGroup", c.IDGroup);
    u.Set("IDWeeklyRatePlan", c.IDWeeklyRatePlan);
    u.Set("IDWIFIWeeklyRatePlan", c.IDWIFIWeeklyRatePlan);
    u.Set("IDVoIPWeeklyRatePlan", c.IDVoIPDefaultWeeklyRatePlan);
    u.Set("NavigationMode", static_cast<int32_t>(c.WiredNavigationMode));
    TDbTransaction t(dmDBCommon->Connection());
    const int64_t id = dmDBCommon->InsertRecord("Users", u);
    if (c.UseInitialSubscriptionWired && c.IDWeeklyRatePlan > 0 &&
        HasSubscriptions(c.WiredNavigationMode))
      AssignSubscription(static_cast<int32_t>(id), c.IDInitialSubscriptionWired);
    t.Commit();
    return true;
  } catch (const std::exception& e) {
    LogServerError(std::string("Local user for an outside RADIUS login not created : ") + e.what() +
                       "\r\n[CreateRadiusUser]",
                   0);
    return false;
  }
}

void TConnectionManager::AssignSubscription(int32_t idUser, int32_t idSubscription) {
  AssertServerLockHeld();
  TdmDBCommon& db = *dmDBCommon;
  const int32_t mode = static_cast<int32_t>(FirstInteger(
      "Select NavigationMode From Users Where IDUser=?", {idUser}, "NavigationMode", "User"));
  if (!HasSubscriptions(mode)) return;
  const TDateTime today = Date();
  if (mode == 3) {
    const int64_t days = FirstInteger("Select Days From FlatRates Where IDFlatRate=?",
                                      {idSubscription}, "Days", "Flat subscription");
    db.ExecSQL(
        "Update Users Set NavigationMode=?, FlatStartingDate=?, FlatEndDate=? Where IDUser=?",
        {mode, TDbParam::Date(today), TDbParam::Date(today + static_cast<double>(days)), idUser});
    return;
  }
  const char* table = mode == 2 ? "TrafficRates" : "TimeRates";
  const char* key = mode == 2 ? "IDTrafficRate" : "IDTimeRate";
  const char* amountField = mode == 2 ? "Mb" : "Minutes";
  auto q = db.NewQuery(
      std::string("Select ") + amountField + ", Duration From " + table + " Where " + key + "=?",
      {idSubscription});
  q->Open();
  if (q->Eof()) throw EDatabaseError("Subscription not found");
  auto integer = [&](const char* field) {
    const TDbValue& v = q->FieldByName(field);
    return v.IsNull() ? int64_t{0} : v.AsInteger();
  };
  const int64_t duration = integer("Duration");
  const int64_t amount = integer(amountField);
  const std::string allowance = mode == 2 ? "AvailableKB=?" : "AvailableTime=?";
  const TDbParam allowanceValue = mode == 2
                                      ? TDbParam(amount * 1024)
                                      : TDbParam::DateTime(static_cast<double>(amount) / 1440.0);
  db.ExecSQL("Update Users Set " + allowance +
                 ", IDCurrentSubscription=?, LastCreditDateReset=?, NavigationMode=?, "
                 "FlatStartingDate=?, FlatEndDate=?, SubscriptionWithExpiration=? Where IDUser=?",
             {allowanceValue, idSubscription, TDbParam::Date(today), mode, TDbParam::Date(today),
              TDbParam::Date(today + static_cast<double>(duration)), duration > 0, idUser});
}

void TConnectionManager::AddLogData(int32_t idUser, int32_t idSession, const std::string& text) {
  AssertServerLockHeld();
  const std::string lines = WithLineBreaks(text);
  if (int i = IndexOfUser(idUser); i >= 0) {
    Session(i).LogData += lines;
    return;
  }
  TdmDBCommon& db = *dmDBCommon;
  if (db.DBInTransaction()) return;
  try {
    db.ExecSQL(
        "Update Sessions Set Log=" + db.Dialect().AppendText("Log", "?") + " Where IDSession=?",
        {lines, idSession});
  } catch (const std::exception& e) {
    LogServerError(std::string(e.what()) + "\r\n[AddLogData]", 0);
  }
}

void TConnectionManager::AddLogDataByMacAddress(const std::string& mac, const std::string& text) {
  AssertServerLockHeld();
  const std::string lines = WithLineBreaks(text);
  if (int i = IndexOfMACText(mac); i >= 0) {
    Session(i).LogData += lines;
    return;
  }
  TdmDBCommon& db = *dmDBCommon;
  if (db.DBInTransaction()) return;
  try {
    // Only the device's latest session: its older ones are closed history.
    const TSqlDialect d = db.Dialect();
    auto q = db.NewQuery("Select " + d.TopPrefix(1) +
                             "IDSession From Sessions Where MacAddress=? Order By IDSession Desc" +
                             d.LimitSuffix(1),
                         {mac});
    q->Open();
    if (q->Eof()) return;
    db.ExecSQL("Update Sessions Set Log=" + d.AppendText("Log", "?") + " Where IDSession=?",
               {lines, q->FieldByName("IDSession").AsInteger()});
  } catch (const std::exception& e) {
    LogServerError(std::string(e.what()) + "\r\n[AddLogDataByMacAddress]", 0);
  }
}

std::string TConnectionManager::RegisterFromWeb(const TEnStringList& values) {
  AssertServerLockHeld();
  const std::string login(ascii::Trim(values.StringValue("Username", true)));
  try {
    if (login.empty() || LoginUsedByOtherUser(login, 0))
      return "ErrorMsg=" + TranslateIn(142, CustomersPortalLanguage(CurrentLanguage));
    for (const char* field : {"Username", "Password", "Name", "LastName", "EMail"})
      if (HasControlCharacters(values.StringValue(field, true)))
        return "ErrorMsg=Error in the registration process !";
    if (values.StringValue("Password", true).empty())
      return "ErrorMsg=Error in the registration process !";
    const TServerConfig& c = *ServerConfig;
    const TCaptivePortalConfig& portal = c.CaptivePortal;
    const std::string password = values.StringValue("Password", true);
    TDbRecord u;
    InitNewUserDefaults(u);
    u.Set("Password", password);
    u.Set("PasswordMD5", ComputePasswordMD5(password));
    u.Set("Login", login);
    for (const char* field : {"Name", "LastName", "EMail"})
      u.Set(field, values.StringValue(field, true));
    u.Set("Balance", 0.0);
    u.Set("IDGroup", portal.WebRegistrationIDGroup);
    u.Set("IDWeeklyRatePlan", portal.WebRegistrationIDWeeklyRatePlan);
    u.Set("IDWIFIWeeklyRatePlan", portal.WebRegistrationIDWeeklyRatePlan);
    u.Set("IDVoIPWeeklyRatePlan", c.IDVoIPDefaultWeeklyRatePlan);
    u.Set("NavigationMode", static_cast<int32_t>(portal.WebRegistrationNavigationMode));
    dmDBCommon->InsertRecord("Users", u);
    return "OK";
  } catch (const std::exception& e) {
    LogServerError(
        std::string("Registration from the portal failed : ") + e.what() + "\r\n[RegisterFromWeb]",
        0);
    return "ErrorMsg=Error in the registration process !";
  }
}

}  // namespace qw
