#include "sessions/EngineServices.h"

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/GestoreCassa.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int32_t kTextCreditTopUp = 311;
constexpr int32_t kRechargePaymentMode = 1;
constexpr int32_t kRechargeOperator = 1;

struct TRechargedUser {
  int64_t idUser = 0;
  std::string lastName;
  std::string name;
};

// The customer's row, by id or by login; idUser 0 when there is none.
TRechargedUser FindCustomer(TdmDBCommon& db, int32_t idUser, const std::string& login) {
  const TSqlDialect sql = db.Dialect();
  const std::string columns = "IDUser, LastName, Name From Users Where ";
  auto q = idUser > 0 ? db.NewQuery("Select " + columns + "IDUser=?", {idUser})
                      : db.NewQuery("Select " + sql.TopPrefix(1) + columns +
                                        "Login=? Order By IDUser" + sql.LimitSuffix(1),
                                    {login});
  q->Open();
  TRechargedUser user;
  if (q->Eof()) return user;
  user.idUser = q->FieldByName("IDUser").AsInteger();
  user.lastName = q->FieldByName("LastName").AsString();
  user.name = q->FieldByName("Name").AsString();
  return user;
}

}  // namespace

// A recharge changes money: only a session that spends money (post-paid or prepaid) gets it.
void CreditOpenSession(int32_t idUser, bool notifyWorkstation, Money amount) {
  TConnectionManager* manager = ConnectionManager.TryGet();
  if (!manager) return;
  const int i = manager->IndexOfUser(idUser);
  if (i < 0) return;
  const uint8_t mode = manager->Session(i).NavigationMode;
  if (mode == 0 || mode == 1)
    manager->AddSessionCredit(idUser, notifyWorkstation, amount.ToDouble());
}

int64_t BookRecharge(int32_t idUser, const std::string& login, Money amount) {
  TdmDBCommon& db = *dmDBCommon;
  TDbTransaction transaction(db.Connection());
  const TRechargedUser user = FindCustomer(db, idUser, login);
  if (user.idUser == 0) return 0;
  db.ExecSQL("UPDATE Users Set Balance=" + db.Dialect().RoundMoney("Balance+?") + " Where IDUser=?",
             {amount, user.idUser});
  // The till names the customer whose balance changed, found by id or by login.
  GestoreCassa->RegisterOperationOrRaise(
      kCheckoutCredit, static_cast<int32_t>(user.idUser), kRechargePaymentMode,
      TranslateWith(kTextCreditTopUp, user.lastName + " " + user.name), amount, kRechargeOperator);
  transaction.Commit();
  return user.idUser;
}

bool RechargeUser(int32_t idUser, bool notifyWorkstation, const std::string& login, Money amount) {
  try {
    ServerLockGuard lock(ServerLock());
    if (BookRecharge(idUser, login, amount) == 0) return false;
    if (idUser > 0) CreditOpenSession(idUser, notifyWorkstation, amount);
    return true;
  } catch (const std::exception& e) {
    LogServerError(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[RechargeUser]", kLogError);
    return false;
  }
}

void GrantFolderAccess() {}

}  // namespace qw
