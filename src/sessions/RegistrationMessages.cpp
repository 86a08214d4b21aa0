#include "sessions/RegistrationMessages.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SmsSending.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/RateInForce.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SmsRegistration.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int32_t kTextNoSms = 1074;

// Who asked, for the SMS limits and the recharge throttle: the peer's address, which a
// workstation keeps for as long as it is connected. The workstation a connection says it
// is counts not: a hello under a fresh name would start the counts over.
std::string Requester(const TMessageContext& ctx) {
  return "peer:" + ctx.Server.PeerAddress(ctx.Connection);
}

// Runs finish under ServerLock once send (without the lock) has ended, then sends the
// reply it left on the connection. False when the jobs' queue is full.
template <class Send, class Finish>
bool OffTheLock(const TMessageContext& ctx, Send send, Finish finish) {
  const TConnectionId connection = ctx.Connection;
  const bool own = ctx.OwnOrigin;
  return ConnectionManager->PeerJobs().Push([=](std::stop_token stop) mutable {
    send();
    ServerLockHold hold;
    if (!TakeServerLock(hold, stop)) return;
    const std::string reply = finish();
    if (!own && SocketsManager.Exists()) SocketsManager->SendToSocket(connection, reply);
  });
}

// --- registration by SMS (24) -----------------------------------------------------------

void SmsRegistration(TMessageContext& ctx) {
  auto r = std::make_shared<TSmsRegistration>();
  r->values = ctx.Values;
  r->requester = Requester(ctx);
  if (!ConnectionManager->PrepareSmsRegistration(*r)) {
    ctx.SendReply(r->reply);
    return;
  }
  const bool queued = OffTheLock(
      ctx, [r] { TConnectionManager::SendRegistrationSms(*r); },
      [r] {
        if (r->sent) ConnectionManager->FinishSmsRegistration(*r);
        return r->reply;
      });
  if (!queued) ctx.SendReply("ErrorMsg=" + Translate(kTextNoSms));
}

// --- prepaid recharge code (25) ----------------------------------------------------------

void PrepaidRecharge(TMessageContext& ctx) {
  const int32_t idUser = ctx.Values.IntValue("IDUser");
  const std::string code = ctx.Values.StringValue("CodiceRicarica", true);
  TConnectionManager& manager = *ConnectionManager;
  TdmDBCommon& db = *dmDBCommon;
  std::string message;
  Money amount;
  {
    // The credit and the code's use stand or fall together.
    TDbTransaction t(db.Connection());
    if (!manager.UsePrepaidRecharge(idUser, code, message, amount, CurrentLanguage, false,
                                    Requester(ctx))) {
      ctx.SendReply("ErrorMsg=" + message);
      return;
    }
    if (db.ExecSQL("Update Users Set Balance=Balance+? Where IDUser=?", {amount, idUser}) != 1)
      throw std::runtime_error("no such user");
    t.Commit();
  }
  // Money reaches a session that counts money; traffic and time sessions keep theirs.
  if (int i = manager.IndexOfUser(idUser); i >= 0 && manager.Session(i).NavigationMode <= 1)
    manager.AddSessionCredit(idUser, false, amount.ToDouble());
  std::string status;
  manager.GetUserStatus(idUser, status);
  ctx.SendReply(status + "\r\nAmount=" + AmountToText(amount));
  ctx.Server.NotifyManagers(kSectionsCredit);
}

// --- SMS for the customer (26) ----------------------------------------------------------

struct TCustomerSms {
  std::string idUser;  // as the request names it; empty: nobody is charged
  std::string sender;
  std::string number;
  std::string text;
  bool answered = false;
  std::string error;
};

std::string FinishCustomerSms(const TCustomerSms& sms) {
  TConnectionManager& manager = *ConnectionManager;
  if (sms.idUser.empty() || !sms.answered || !sms.error.empty()) return sms.error;
  const int32_t idUser = ascii::ParseInt64(sms.idUser).value_or(0);
  std::string reply;
  try {
    TdmDBCommon& db = *dmDBCommon;
    auto user = db.NewQuery("Select IDWeeklyRatePlan From Users Where IDUser=?", {idUser});
    user->Open();
    if (user->Eof()) throw std::runtime_error("no such user");
    TInfoTariffa rate;
    GetCurrentRate(static_cast<int32_t>(user->FieldByName("IDWeeklyRatePlan").AsInteger()), rate);
    const Money price = rate.SMSCost;
    const int i = manager.IndexOfUser(idUser);
    {
      TDbTransaction t(db.Connection());
      db.ExecSQL("Update Users Set Balance=Balance-? Where IDUser=?", {price, idUser});
      db.ExecSQL(
          "Insert Into Calls (IDUser, IDSession, SMS, TelephoneNumber, CustomerCost, StartDate) "
          "Values (?, ?, ?, ?, ?, ?)",
          {idUser, i >= 0 ? manager.Session(i).IDSession : 0, 1, sms.number, price,
           TDbParam::DateTime(Now())});
      t.Commit();
    }
    if (i >= 0 && manager.Session(i).NavigationMode <= 1)
      manager.AddSessionCredit(idUser, false, -price.ToDouble());
    manager.GetUserStatus(idUser, reply);
    reply += "\r\n";
    NotifyManagers(kSectionsNetwork);
  } catch (const std::exception& e) {
    LogServerError(std::string("SMS for a customer not charged : ") + e.what(), 0);
  }
  manager.LogoutIfCreditExhausted(idUser);
  return reply;
}

void CustomerSms(TMessageContext& ctx) {
  const TServerConfig& c = *ServerConfig;
  const std::string noSms = "ErrorMsg=" + Translate(kTextNoSms);
  if (c.AvailableSMS <= 0) {
    ctx.SendReply(noSms);
    return;
  }
  auto sms = std::make_shared<TCustomerSms>();
  sms->idUser = std::string(ascii::Trim(ctx.Values.StringValue("IDUser", true)));
  sms->sender = ctx.Values.StringValue("Mittente", true);
  const std::string text = ctx.Values.StringValue("Testo", true);
  const TMobileNumber phone =
      CleanMobileNumber(ctx.Values.StringValue("MobilePhone", true), c.OnlyItalianNumber);
  if (!phone.refusal.empty() || HasControlCharacters(sms->sender) || HasControlCharacters(text)) {
    ctx.SendReply("ErrorMsg=" +
                  (phone.refusal.empty() ? std::string("Invalid SMS request !") : phone.refusal));
    return;
  }
  sms->number = phone.number;
  sms->text = ReplaceAllStr("##13##", "\r", text);
  if (!ConnectionManager->SmsLimits().Take(Requester(ctx), sms->number)) {
    ctx.SendReply(noSms);
    return;
  }
  const bool queued = OffTheLock(
      ctx, [sms] { sms->answered = SendSms(sms->sender, sms->number, sms->text, sms->error); },
      [sms] { return FinishCustomerSms(*sms); });
  if (!queued) ctx.SendReply(noSms);
}

}  // namespace

void RegisterRegistrationMessages(TSocketsManager& server) {
  server.RegisterHandler(24, SmsRegistration);
  server.RegisterHandler(25, PrepaidRecharge);
  server.RegisterHandler(26, CustomerSms);
}

}  // namespace qw
