#include "portal/PaymentNotification.h"

#include <algorithm>
#include <cmath>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MailQueue.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "portal/PortalAdmission.h"
#include "portal/ShopOrders.h"
#include "portal/WebEngine.h"
#include "sessions/ConnectionManager.h"
#include "sessions/EngineServices.h"

namespace qw {

namespace {

// A whole non-negative integer; 0 for anything else.
int32_t IntegerOr0(const std::string& text) {
  return std::max(ascii::ParseInt32(text).value_or(0), 0);
}

// What a confirmed notification says: the order from its address, the payment from its
// body.
struct TNotice {
  std::string Login;
  int32_t Mode = 0;
  int32_t Subscription = 0;
  bool IsTicket = false;
  bool IsRecharge = false;
  bool IsSubscription = false;
  std::string Ticket;
  std::string EMail;
  std::string Status;
  std::string Receiver;
  std::string Currency;
  std::optional<Money> Gross;
  std::string TxnId;
};

TNotice ReadNotice(const TPortalRequest& r) {
  const std::string query = r.Query();
  TNotice n;
  n.Login = Trim(PortalParam("Username", query));
  n.Mode = IntegerOr0(PortalParam("ModNav", query));
  if (HasPortalParam("ModNav", query))
    n.Subscription = IntegerOr0(PortalParam("IDSubscription", query));
  n.IsTicket = HasPortalParam("IsTicket", query);
  n.IsRecharge = HasPortalParam("IsRecharge", query);
  n.IsSubscription = HasPortalParam("IsSubscription", query);
  n.Ticket = Trim(PortalParam("ticket", query));
  n.EMail = Trim(PortalParam("EMail", query));
  const std::string& body = r.PostBody;
  n.Status = PortalParam("payment_status", body);
  n.Receiver = Trim(PortalParam("receiver_email", body));
  n.Currency = Trim(PortalParam("mc_currency", body));
  n.Gross = ParseAmount(Trim(PortalParam("mc_gross", body)), 4, false);
  n.TxnId = Trim(PortalParam("txn_id", body));
  return n;
}

Money Accredited(Money amount) {
  return amount.Scaled(ServerConfig->PercentageAccredited / 100.0);
}

void LogPayment(const std::string& text) {
  LogQuietly("[PaymentNotification] " + text, kLogError);
}

}  // namespace

std::string PostHTTPSForm(const std::string& address, std::string_view form,
                          const std::string& caFile, std::chrono::milliseconds timeout) {
  if (ascii::LowerCase(address.substr(0, 8)) != "https://")
    throw EHttpError("not an https address: " + UrlWithoutCredentials(address));
  HttpOptions options;
  options.caFile = caFile;
  options.timeout = timeout;
  options.connectTimeout = std::min(timeout, std::chrono::milliseconds(10000));
  options.maxBody = 64 * 1024;
  HttpAnswer answer =
      HttpPost(address, form, {"Content-Type: application/x-www-form-urlencoded"}, options);
  if (answer.status < 200 || answer.status > 299)
    throw EHttpError("status " + std::to_string(answer.status));
  return answer.body;
}

TPaymentValidator::TPaymentValidator()
    : failures_(std::chrono::minutes(1),
                [](const std::string& line) { LogQuietly(line, kLogError); }) {}

bool TPaymentValidator::Validate(TPortalRequest& request) {
  std::string endpoint;
  std::string caFile;
  int32_t seconds = 20;
  {
    ServerLockGuard lock(ServerLock());
    if (!ServerConfig.Exists()) return false;
    endpoint = ServerConfig->PaymentValidationEndpoint;
    caFile = ServerConfig->PaymentValidationCAFile;
    seconds = ServerConfig->PaymentValidationTimeout;
  }
  if (Trim(endpoint).empty()) return true;
  try {
    request.PaymentValidation =
        PostHTTPSForm(Trim(endpoint), request.PostBody + "&cmd=_notify-validate", caFile,
                      std::chrono::seconds(seconds > 0 ? seconds : 20));
    return true;
  } catch (const std::exception& e) {
    std::lock_guard lock(logLock_);
    failures_.Note(
        "payment validation",
        "[PaymentNotification] validation failed, answered busy: " + std::string(e.what()));
    return false;
  }
}

// ---- The notification page (main thread, caller holds ServerLock) ----

std::string TWebEngine::PaymentNotificationPage(const TPortalRequest& r, const TPortalAcceptance&) {
  TPageTemplate page(templates_, "PayPalIPN.htm");
  if (r.PaymentValidation && *r.PaymentValidation == "VERIFIED") ApplyPaymentNotification(r);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

// Applies a confirmed notification once: only a completed payment to this shop's account,
// in its currency, of at least the order's price, whose transaction is new. The
// transaction is recorded in the transaction that applies it.
void TWebEngine::ApplyPaymentNotification(const TPortalRequest& r) {
  const TNotice n = ReadNotice(r);
  if (n.Login.empty()) return;
  const TServerConfig& config = *ServerConfig;
  if (n.Status != "Completed" || !SameText(n.Receiver, config.EmailAccount) ||
      config.EmailAccount.empty() || !SameText(n.Currency, config.Currency) || !n.Gross ||
      n.TxnId.empty()) {
    LogPayment("not applied (status, receiver, currency, amount or transaction) : " + n.Login);
    return;
  }
  TdmDBCommon& db = *dmDBCommon;
  TDbTransaction transaction(db.Connection());
  auto seen = db.NewQuery("Select IDPaymentNotification From PaymentNotifications Where TxnId=?",
                          {n.TxnId});
  seen->Open();
  if (!seen->Eof()) {
    LogQuietly("[PaymentNotification] transaction already applied : " + n.TxnId, kLogNotice);
    return;
  }
  bool applied = false;
  if (n.IsTicket)
    applied = CompletePaidTicket(n.Ticket, n.EMail, *n.Gross);
  else if (n.IsRecharge)
    applied = CreditPaymentRecharge(n.Login, *n.Gross);
  else if (n.IsSubscription)
    applied = ApplyPaidSubscription(n.Login, n.Mode, n.Subscription, *n.Gross);
  if (!applied) return;
  db.ExecSQL("Insert Into PaymentNotifications (TxnId, Login, Amount, Received) Values (?,?,?,?)",
             {n.TxnId, n.Login, *n.Gross, TDbParam::DateTime(Now())});
  transaction.Commit();
}

bool TWebEngine::CreditPaymentRecharge(const std::string& login, Money gross) {
  TConnectionManager* m = ConnectionManager.TryGet();
  const int32_t index = m ? m->IndexOfLogin(login) : -1;
  if (index >= 0) {
    TConnectedUser& s = m->Session(index);
    Money amount;
    if (s.PaymentPending) {
      if (gross < s.PendingPayment) {
        LogPayment("amount below the pending payment : " + login);
        return false;
      }
      amount = s.PendingPayment;
    } else if (s.ConncectionType == kConnectionRemoteLocation) {
      amount = gross;  // a remote location's customer paid without a form of this session
    } else {
      LogPayment("no payment pending : " + login);
      return false;
    }
    if (amount <= Money() || !RechargeUser(s.IDUser, true, s.Login, Accredited(amount)))
      return false;
    s.PendingPayment = Money();
    s.PaymentPending = false;
    m->AutoMACDisabled().Remove(s.MACAddress);
    return true;
  }
  if (gross <= Money() || !RechargeUser(0, false, login, Accredited(gross))) return false;
  dmDBCommon->ExecSQL("Update Users Set NavigationMode=1 Where Login=?", {login});
  return true;
}

bool TWebEngine::ApplyPaidSubscription(const std::string& login, int32_t mode, int32_t id,
                                       Money gross) {
  TdmDBCommon& db = *dmDBCommon;
  std::optional<TPackage> package = FindPackage(db, mode, id);
  auto q = db.NewQuery(
      "Select IDUser, NavigationMode, IDCurrentSubscription, FlatStartingDate, FlatEndDate, "
      "AvailableKB, AvailableTime, MACAddress From Users Where Login=?",
      {login});
  q->Open();
  if (!package || q->Eof()) return false;
  if (gross < package->Cost) {
    LogPayment("amount below the package's cost : " + login);
    return false;
  }
  const int32_t idUser = static_cast<int32_t>(q->FieldByName("IDUser").AsInteger());
  const TDateTime today = std::floor(Now());
  const TDateTime end =
      q->FieldByName("FlatEndDate").IsNull() ? 0 : q->FieldByName("FlatEndDate").AsDateTime();
  const TDateTime start = q->FieldByName("FlatStartingDate").IsNull()
                              ? today
                              : q->FieldByName("FlatStartingDate").AsDateTime();
  const bool running = end >= today;
  if (mode == kModeFlat) {
    const TDateTime newStart = running ? start : today;
    const TDateTime newEnd = (running ? end : today) + package->Allowance;
    db.ExecSQL(
        "Update Users Set NavigationMode=3, FlatStartingDate=?, FlatEndDate=? Where IDUser=?",
        {TDbParam::DateTime(newStart), TDbParam::DateTime(newEnd), idUser});
  } else {
    const bool same = q->FieldByName("NavigationMode").AsInteger() == mode &&
                      q->FieldByName("IDCurrentSubscription").AsInteger() == id && running;
    const TDateTime newStart = same ? start : today;
    const TDateTime newEnd = (same ? end : today) + package->Duration;
    double oldAllowance = 0;
    double newAllowance = 0;
    std::string set;
    TDbParam value;
    if (mode == kModeTime) {
      oldAllowance = q->FieldByName("AvailableTime").IsNull()
                         ? 0
                         : q->FieldByName("AvailableTime").AsDateTime();
      newAllowance = package->Allowance / 1440.0;
      set = "AvailableTime=?";
      value = TDbParam::DateTime(newAllowance);  // a span of days, kept as a date-time
    } else {
      oldAllowance = static_cast<double>(q->FieldByName("AvailableKB").AsInteger());
      newAllowance = static_cast<double>(package->Allowance) * 1024;
      set = "AvailableKB=?";
      value = static_cast<int64_t>(package->Allowance) * 1024;
    }
    db.ExecSQL("Update Users Set " + set +
                   ", IDCurrentSubscription=?, LastCreditDateReset=?, NavigationMode=?, "
                   "FlatStartingDate=?, FlatEndDate=?, SubscriptionWithExpiration=? "
                   "Where IDUser=?",
               {value, id, TDbParam::DateTime(Now()), mode, TDbParam::DateTime(newStart),
                TDbParam::DateTime(newEnd), package->Duration > 0, idUser});
    if (TConnectionManager* m = ConnectionManager.TryGet())
      m->AddSessionCredit(idUser, true, newAllowance - oldAllowance);
  }
  if (TConnectionManager* m = ConnectionManager.TryGet())
    m->AutoMACDisabled().Remove(q->FieldByName("MACAddress").AsString());
  return true;
}

// Hands the paid ticket over while it is unsold; one sold meanwhile is replaced by a like
// unsold ticket, or, when there is none, the payment is logged for a refund.
bool TWebEngine::CompletePaidTicket(const std::string& code, const std::string& email,
                                    Money gross) {
  TdmDBCommon& db = *dmDBCommon;
  std::optional<TTicket> ticket = FindTicket(db, code);
  if (!ticket) {
    LogPayment("unknown ticket : " + code);
    return false;
  }
  std::optional<Money> price = TicketPrice(db, *ticket);
  if (!price || gross < *price) {
    LogPayment("amount below the ticket's price : " + code);
    return false;
  }
  std::string handed;
  if (db.ExecSQL("Update Users Set Sold=1, Note=Null Where IDUser=? And UserType=1 And "
                 "(Sold=0 Or Sold Is Null)",
                 {ticket->IDUser}) == 1) {
    handed = ticket->Login;
  } else {
    handed = HandOverLikeTicket(*ticket);
  }
  ReleaseOldReservations();
  if (handed.empty()) {
    LogServerError("[PaymentNotification] ticket " + code + " sold meanwhile and none like it " +
                       "left: refund " + AmountText(gross) + " to " + email,
                   kLogError);
    return true;  // recorded, so that a resend does not ask again
  }
  const std::string unlocked = Tr(1238);
  SendMail(Trim(ReplaceAllStr("XXX", "", unlocked)),
           "\r" + ReplaceAllStr("XXX", handed, unlocked) + ".\r\r" + Tr(1239), email,
           ServerConfig->EmailAccount, "");
  return true;
}

std::string TWebEngine::HandOverLikeTicket(const TTicket& paid) {
  TdmDBCommon& db = *dmDBCommon;
  const bool prepaid = paid.Mode == kModePrepaid;
  auto q = db.NewQuery(
      std::string("Select IDUser, Login, Note From Users Where UserType=1 And (Sold=0 Or Sold Is "
                  "Null) And NavigationMode=? And IDWIFIWeeklyRatePlan=? And ") +
          (prepaid ? "Balance=?" : "IDCurrentSubscription=?") + " Order By IDUser",
      {paid.Mode, paid.Plan, prepaid ? TDbParam(paid.Balance) : TDbParam(paid.Subscription)});
  q->Open();
  for (; !q->Eof(); q->Next()) {
    if (ReservationHeld(q->FieldByName("Note").AsString(), Now())) continue;
    const int32_t id = static_cast<int32_t>(q->FieldByName("IDUser").AsInteger());
    if (db.ExecSQL("Update Users Set Sold=1, Note=Null Where IDUser=? And (Sold=0 Or Sold Is "
                   "Null)",
                   {id}) == 1)
      return q->FieldByName("Login").AsString();
  }
  return {};
}

void TWebEngine::ReleaseOldReservations() {
  TdmDBCommon& db = *dmDBCommon;
  auto q = db.NewQuery("Select IDUser, Note From Users Where UserType=1 And Note Is Not Null");
  q->Open();
  for (; !q->Eof(); q->Next()) {
    const std::string note = q->FieldByName("Note").AsString();
    // Only a ticket's reservation mark, a minute of the week, is released.
    if (note.empty() || note.find_first_not_of("0123456789") != std::string::npos ||
        ReservationHeld(note, Now()))
      continue;
    db.ExecSQL("Update Users Set Note=Null Where IDUser=?",
               {static_cast<int32_t>(q->FieldByName("IDUser").AsInteger())});
  }
}

}  // namespace qw
