// The manager's consumption of prepaid recharge codes.
#include <exception>
#include <string>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LoginReply.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int32_t kTextUnknownCode = 1058;
constexpr int32_t kTextExpiredCode = 1070;
constexpr int32_t kTextUsedCode = 1071;

bool TicketHasLogin(TdmDBCommon& db, const std::string& code) {
  auto q = db.NewQuery("Select IDUser From Users Where UserType=1 And Login=?", {code});
  q->Open();
  return !q->Eof();
}

}  // namespace

bool TConnectionManager::UsePrepaidRecharge(int32_t idUser, const std::string& code,
                                            std::string& message, Money& amount, int32_t language,
                                            bool checkOnly, std::string_view requester,
                                            std::string_view account) {
  AssertServerLockHeld();
  const std::string accountKey =
      account.empty() ? "id:" + std::to_string(idUser) : std::string(account);
  const std::string who = "user " + std::to_string(idUser) + " from " +
                          (requester.empty() ? std::string("?") : std::string(requester));
  // The code itself is never logged: a ticket's code is its login, an unused one is money.
  auto refuse = [&](int32_t text, const std::string& reason) {
    message = TranslateIn(text, language);
    rechargeLog_.Note("recharge " + std::string(requester),
                      "Prepaid recharge code refused (" + reason + ") for " + who);
    rechargeThrottle_.Failed(requester, accountKey);
    return false;
  };
  if (!rechargeThrottle_.Allowed(requester, accountKey)) {
    message = TranslateIn(kTextUnknownCode, language);
    rechargeLog_.Note("recharge blocked " + std::string(requester),
                      "Prepaid recharge refused: too many failed codes for " + who);
    return false;
  }
  try {
    TdmDBCommon& db = *dmDBCommon;
    auto q = db.NewQuery(
        "Select IDPrepaidRecharge, Amount, ExpiryDate, UseDate, Sold From PrepaidRecharges "
        "Where Code=? Order By IDPrepaidRecharge",
        {code});
    q->Open();
    if (q->Eof())
      return refuse(kTextUnknownCode,
                    !code.empty() && TicketHasLogin(db, code) ? "a ticket's code" : "unknown code");
    if (!FlagOf(*q, "Sold")) return refuse(kTextUnknownCode, "not sold");
    if (!q->FieldByName("UseDate").IsNull()) return refuse(kTextUsedCode, "already used");
    const TDateTime now = Now();
    const TDbValue& expiry = q->FieldByName("ExpiryDate");
    if (!expiry.IsNull() && now > expiry.AsDateTime()) return refuse(kTextExpiredCode, "expired");
    amount = q->FieldByName("Amount").AsMoney();
    if (checkOnly) return true;
    const int64_t id = q->FieldByName("IDPrepaidRecharge").AsInteger();
    // The row changes only while it is still sold and unused: of two requests racing for
    // one code, exactly one changes it.
    const int64_t changed = db.ExecSQL(
        "Update PrepaidRecharges Set UseDate=?, IDUser=? Where IDPrepaidRecharge=? And Sold=? "
        "And UseDate Is Null",
        {TDbParam::DateTime(now), idUser, id, true});
    if (changed != 1) {
      amount = Money();
      return refuse(kTextUsedCode, "used meanwhile");
    }
    rechargeThrottle_.Succeeded(requester, accountKey);
    NotifyManagers(kSectionRechargeCodes);
    return true;
  } catch (const std::exception& e) {
    LogServerError(std::string("Prepaid recharge failed for ") + who + ": " + e.what(), 0);
    message = "Errore during charging !";
    amount = Money();
    return false;
  }
}

}  // namespace qw
