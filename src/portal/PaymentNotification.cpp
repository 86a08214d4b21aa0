#include "portal/PaymentNotification.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MailQueue.h"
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

// What a notification says: the order from its address, the payment from its body.
struct TNotice {
  std::string Login;
  int32_t Mode = 0;
  int32_t Subscription = 0;
  bool IsTicket = false;
  bool IsRecharge = false;
  bool IsSubscription = false;
  std::string Ticket;
  std::string EMail;
  std::optional<Money> Price;  // the order's amount, as its form asked it
  std::string Status;
  std::string Receiver;
  std::string Currency;
  std::string GrossText;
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
  n.Price = ParseAmount(Trim(PortalParam("amount", query)), 2, false);
  const std::string& body = r.PostBody;
  n.Status = PortalParam("payment_status", body);
  n.Receiver = Trim(PortalParam("receiver_email", body));
  n.Currency = Trim(PortalParam("mc_currency", body));
  n.GrossText = Trim(PortalParam("mc_gross", body));
  n.Gross = ParseAmount(n.GrossText, 4, false);
  n.TxnId = Trim(PortalParam("txn_id", body));
  return n;
}

// Why a notification is left alone before the provider is asked; empty when it may be.
std::string Refusal(const TNotice& n, const TServerConfig& c) {
  if (n.Login.empty()) return "no login";
  if (!n.IsTicket && !n.IsRecharge && !n.IsSubscription) return "no order";
  if (n.Status != "Completed") return "payment not completed";
  if (c.EmailAccount.empty() || !SameText(n.Receiver, c.EmailAccount)) return "another receiver";
  if (!SameText(n.Currency, c.Currency)) return "another currency";
  if (!n.Gross || *n.Gross <= Money()) return "no amount";
  if (n.TxnId.empty()) return "no transaction id";
  return {};
}

// A text of the notification for the log, cut short: it comes from anyone.
std::string Shown(const std::string& text) {
  constexpr size_t kMost = 64;
  return text.size() > kMost ? text.substr(0, kMost) + "..." : text;
}

// What names a payment in the log.
std::string Describe(const TNotice& n) {
  return "transaction " + Shown(n.TxnId) + ", login " + Shown(n.Login) + ", amount " +
         Shown(n.GrossText);
}

void LogPayment(const std::string& text) {
  LogQuietly("[PaymentNotification] " + text, kLogError);
}

bool TransactionApplied(TdmDBCommon& db, const std::string& txnId) {
  auto q =
      db.NewQuery("Select IDPaymentNotification From PaymentNotifications Where TxnId=?", {txnId});
  q->Open();
  return !q->Eof();
}

Money Accredited(Money amount) {
  return amount.Scaled(ServerConfig->PercentageAccredited / 100.0);
}

// What applying a confirmed notification came to: a lasting reason why nothing was applied
// (a resend would not change it), or what follows once the transaction is kept.
struct TApplied {
  std::string refusal;
  std::vector<std::function<void()>> afterCommit;
};

TApplied Refused(std::string why) {
  return TApplied{std::move(why), {}};
}

TConnectedUser* OpenSession(int32_t idUser) {
  TConnectionManager* m = ConnectionManager.TryGet();
  const int index = m ? m->IndexOfUser(idUser) : -1;
  return index >= 0 ? &m->Session(index) : nullptr;
}

void AllowAutoLogin(const std::string& mac) {
  if (TConnectionManager* m = ConnectionManager.TryGet(); m && !mac.empty())
    m->AutoMACDisabled().Remove(mac);
}

// A card recharge: what was paid, never more than the form asked, is credited. An account
// that pays without a session of its own becomes prepaid only when its own allowance no
// longer runs: anyone can pay for any login.
TApplied CreditPaymentRecharge(TdmDBCommon& db, const TNotice& n) {
  const std::optional<TAccount> account = FindAccount(db, n.Login);
  if (!account) return Refused("unknown customer");
  Money paid = *n.Gross;
  if (n.Price && *n.Price < paid) {
    LogPayment("paid more than the order's " + AmountText(*n.Price) +
               ", credited that : " + Describe(n));
    paid = *n.Price;
  }
  const Money credit = Accredited(paid);
  if (credit <= Money()) return Refused("nothing to credit");
  const bool inSession = OpenSession(account->IDUser) != nullptr;
  if (BookRecharge(account->IDUser, account->Login, credit) == 0)
    return Refused("unknown customer");
  if (!inSession && account->Mode != kModePrepaid && !AllowanceRunning(*account, Now()))
    db.ExecSQL("Update Users Set NavigationMode=? Where IDUser=?", {kModePrepaid, account->IDUser});
  TApplied applied;
  applied.afterCommit.push_back([id = account->IDUser, credit] {
    CreditOpenSession(id, true, credit);
    if (TConnectedUser* s = OpenSession(id)) {
      s->PendingPayment = Money();
      s->PaymentPending = false;
      AllowAutoLogin(s->MACAddress);
    }
  });
  return applied;
}

// A package changes the account. An open session in the package's mode gets it at once,
// in its own unit; a session of another mode goes on as it is and the account's next
// login takes the package.
TApplied ApplyPaidSubscription(TdmDBCommon& db, const TNotice& n) {
  const std::optional<TPackage> package = FindPackage(db, n.Mode, n.Subscription);
  const std::optional<TAccount> account = FindAccount(db, n.Login);
  if (!package) return Refused("unknown package");
  if (!account) return Refused("unknown customer");
  if (*n.Gross < package->Cost) return Refused("amount below the package's cost");
  const int32_t mode = package->Mode;
  const TDateTime today = std::floor(Now());
  const bool running = account->FlatEnd >= today;
  const TDateTime start = account->FlatStart > 0 ? account->FlatStart : today;
  TApplied applied;
  if (mode == kModeFlat) {
    const TDateTime newStart = running ? start : today;
    const TDateTime newEnd = (running ? account->FlatEnd : today) + package->Allowance;
    db.ExecSQL(
        "Update Users Set NavigationMode=?, FlatStartingDate=?, FlatEndDate=? Where IDUser=?",
        {mode, TDbParam::DateTime(newStart), TDbParam::DateTime(newEnd), account->IDUser});
    applied.afterCommit.push_back([id = account->IDUser, newStart, newEnd] {
      TConnectedUser* s = OpenSession(id);
      if (!s || s->NavigationMode != kModeFlat) return;
      s->FlatStartingDate = newStart;
      s->FlatEndDate = newEnd;
    });
  } else {
    const bool same = account->Mode == mode && account->Subscription == package->Id && running;
    const TDateTime newStart = same ? start : today;
    const TDateTime newEnd = (same ? account->FlatEnd : today) + package->Duration;
    double added = 0;  // kilobytes, or days of time
    TDbParam allowance;
    std::string column;
    if (mode == kModeTime) {
      const double minutes = package->Allowance;
      added = minutes / 1440.0 - account->AvailableTime;
      allowance = TDbParam::DateTime(minutes / 1440.0);  // a span of days, kept as a date-time
      column = "AvailableTime";
    } else {
      const int64_t kilobytes = static_cast<int64_t>(package->Allowance) * 1024;
      added = static_cast<double>(kilobytes - account->AvailableKB);
      allowance = kilobytes;
      column = "AvailableKB";
    }
    db.ExecSQL(
        "Update Users Set " + column +
            "=?, IDCurrentSubscription=?, LastCreditDateReset=?, NavigationMode=?, "
            "FlatStartingDate=?, FlatEndDate=?, SubscriptionWithExpiration=? "
            "Where IDUser=?",
        {allowance, package->Id, TDbParam::DateTime(Now()), mode, TDbParam::DateTime(newStart),
         TDbParam::DateTime(newEnd), package->Duration > 0, account->IDUser});
    applied.afterCommit.push_back([id = account->IDUser, mode, added] {
      TConnectedUser* s = OpenSession(id);
      if (s && s->NavigationMode == mode) ConnectionManager->AddSessionCredit(id, true, added);
    });
  }
  applied.afterCommit.push_back([mac = account->Mac] { AllowAutoLogin(mac); });
  return applied;
}

// Reservations older than their time are released: only a ticket's mark, a minute of the
// week, is one.
void ReleaseOldReservations(TdmDBCommon& db) {
  auto q = db.NewQuery("Select IDUser, Note From Users Where UserType=1 And Note Is Not Null");
  q->Open();
  for (; !q->Eof(); q->Next()) {
    const std::string note = q->FieldByName("Note").AsString();
    if (note.empty() || note.find_first_not_of("0123456789") != std::string::npos ||
        ReservationHeld(note, Now()))
      continue;
    db.ExecSQL("Update Users Set Note=Null Where IDUser=?",
               {static_cast<int32_t>(q->FieldByName("IDUser").AsInteger())});
  }
}

// An unsold ticket like the one paid (same mode, plan and price or package), not held by
// another's reservation, sold in its place; its code, or empty when there is none.
std::string HandOverLikeTicket(TdmDBCommon& db, const TTicket& paid) {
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

// Hands the paid ticket over while it is unsold; one sold meanwhile is replaced by a like
// unsold ticket, or, when there is none, the payment is logged for a refund. The code is
// mailed once the sale is kept.
TApplied CompletePaidTicket(TdmDBCommon& db, const TNotice& n, int32_t language) {
  std::optional<TTicket> ticket = FindTicket(db, n.Ticket);
  if (!ticket) return Refused("unknown ticket");
  std::optional<Money> price = TicketPrice(db, *ticket);
  if (!price || *n.Gross < *price) return Refused("amount below the ticket's price");
  std::string handed;
  if (db.ExecSQL("Update Users Set Sold=1, Note=Null Where IDUser=? And UserType=1 And "
                 "(Sold=0 Or Sold Is Null)",
                 {ticket->IDUser}) == 1) {
    handed = ticket->Login;
  } else {
    handed = HandOverLikeTicket(db, *ticket);
  }
  ReleaseOldReservations(db);
  TApplied applied;
  if (handed.empty()) {
    // Recorded all the same, so that a resend does not ask again.
    applied.afterCommit.push_back([n] {
      LogServerError("[PaymentNotification] ticket " + Shown(n.Ticket) +
                         " sold meanwhile and none like it left: refund " + AmountText(*n.Gross) +
                         " to " + Shown(n.EMail),
                     kLogError);
    });
    return applied;
  }
  applied.afterCommit.push_back([handed, email = n.EMail, language] {
    const std::string unlocked = TranslateIn(1238, language);
    SendMail(Trim(ReplaceAllStr("XXX", "", unlocked)),
             "\r" + ReplaceAllStr("XXX", handed, unlocked) + ".\r\r" + TranslateIn(1239, language),
             email, ServerConfig->EmailAccount, "");
  });
  return applied;
}

// Applies a confirmed notification once, its transaction id recorded in the same database
// transaction. False when it failed (nothing of it kept). Takes ServerLock.
bool ApplyConfirmed(const TNotice& n, int32_t language) {
  ServerLockGuard lock(ServerLock());
  TApplied applied;
  try {
    TdmDBCommon& db = *dmDBCommon;
    TDbTransaction transaction(db.Connection());
    if (TransactionApplied(db, n.TxnId)) {
      LogQuietly("[PaymentNotification] transaction already applied : " + Shown(n.TxnId),
                 kLogNotice);
      return true;
    }
    if (n.IsTicket)
      applied = CompletePaidTicket(db, n, language);
    else if (n.IsRecharge)
      applied = CreditPaymentRecharge(db, n);
    else
      applied = ApplyPaidSubscription(db, n);
    if (!applied.refusal.empty()) {
      LogPayment("confirmed but not applied (" + applied.refusal + ") : " + Describe(n));
      return true;
    }
    db.ExecSQL("Insert Into PaymentNotifications (TxnId, Login, Amount, Received) Values (?,?,?,?)",
               {n.TxnId, n.Login, *n.Gross, TDbParam::DateTime(Now())});
    transaction.Commit();
  } catch (const std::exception& e) {
    LogPayment("not applied, answered busy so that it comes again (" + std::string(e.what()) +
               ") : " + Describe(n));
    return false;
  }
  // Kept: what follows fails on its own, the payment stays applied.
  for (const std::function<void()>& then : applied.afterCommit) {
    try {
      then();
    } catch (const std::exception& e) {
      LogPayment("applied, but " + std::string(e.what()) + " : " + Describe(n));
    }
  }
  return true;
}

TFailureThrottle::TTime ProgramTime() {
  return TFailureThrottle::TTime(std::llround(Now() * kMillisecondsPerDay));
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
    : log_(std::chrono::minutes(1), [](const std::string& line) { LogQuietly(line, kLogError); }),
      postBacks_({}) {}

void TPaymentValidator::Note(const std::string& key, const std::string& line) {
  std::lock_guard lock(lock_);
  log_.Note(key, line);
}

bool TPaymentValidator::TakePostBack(const std::string& sender, int32_t perMinute) {
  std::lock_guard lock(lock_);
  using namespace std::chrono_literals;
  postBacks_.SetSettings({perMinute, 1min, 1min, 4096});
  const TFailureThrottle::TTime now = ProgramTime();
  if (postBacks_.Blocked(sender, now)) return false;
  postBacks_.Failed(sender, now);
  return true;
}

bool TPaymentValidator::Validate(TPortalRequest& request) {
  std::string endpoint;
  std::string caFile;
  int32_t seconds = 20;
  int32_t perMinute = 0;
  TNotice n;
  {
    ServerLockGuard lock(ServerLock());
    if (!ServerConfig.Exists()) return false;
    const TServerConfig& config = *ServerConfig;
    endpoint = Trim(config.PaymentValidationEndpoint);
    caFile = config.PaymentValidationCAFile;
    seconds = config.PaymentValidationTimeout;
    perMinute = config.PaymentValidationsPerAddressPerMinute;
    n = ReadNotice(request);
    if (const std::string why = Refusal(n, config); !why.empty()) {
      Note("refused " + request.ClientAddress, "[PaymentNotification] not applied (" + why +
                                                   ") : " + Describe(n) + " from " +
                                                   request.ClientAddress);
      return true;
    }
    try {
      if (!dmDBCommon.Exists()) return false;
      if (TransactionApplied(*dmDBCommon, n.TxnId)) {
        LogQuietly("[PaymentNotification] transaction already applied : " + Shown(n.TxnId),
                   kLogNotice);
        return true;
      }
    } catch (const std::exception& e) {
      LogPayment("not checked, answered busy so that it comes again (" + std::string(e.what()) +
                 ") : " + Describe(n));
      return false;
    }
  }
  if (endpoint.empty()) return true;
  if (!TakePostBack(request.ClientAddress, perMinute)) {
    Note("bound " + request.ClientAddress,
         "[PaymentNotification] answered busy: " + request.ClientAddress +
             " sent more than PaymentValidationsPerAddressPerMinute notifications");
    return false;
  }
  try {
    request.PaymentValidation =
        PostHTTPSForm(endpoint, request.PostBody + "&cmd=_notify-validate", caFile,
                      std::chrono::seconds(seconds > 0 ? seconds : 20));
  } catch (const std::exception& e) {
    Note("payment validation",
         "[PaymentNotification] validation failed, answered busy: " + std::string(e.what()));
    return false;
  }
  if (*request.PaymentValidation != "VERIFIED") return true;
  return ApplyConfirmed(n, PortalLanguageOf(request.Language));
}

// ---- The notification page (main thread, caller holds ServerLock) ----

// The answer the provider gets: the notification was dealt with before the page.
std::string TWebEngine::PaymentNotificationPage(const TPortalRequest&, const TPortalAcceptance&) {
  TPageTemplate page(templates_, "PayPalIPN.htm");
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

}  // namespace qw
