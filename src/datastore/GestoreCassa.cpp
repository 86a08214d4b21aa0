#include "datastore/GestoreCassa.h"

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/dmDBCommon.h"

namespace qw {

ProgramInstance<TGestoreCassa> GestoreCassa("GestoreCassa");

namespace {

constexpr int32_t kTextTillClosed = 419;
constexpr int32_t kQuestionCloseTill = 460;
constexpr int32_t kQuestionOpenTill = 461;
// A closing is dated this much before now.
constexpr double kClosingLeadDays = 1.2 / kSecondsPerDay;

TCheckoutConfig CheckoutSettings() {
  if (const TServerConfig* config = ServerConfig.TryGet()) return config->Checkout;
  TCheckoutConfig defaults;
  defaults.RegisterLimitOperation = Money::FromDouble(0.1);
  return defaults;
}

void LogTillClosed() {
  LogServerError(Translate(kTextTillClosed), kLogError);
}

}  // namespace

TGestoreCassa::TTillDates TGestoreCassa::LastDates() {
  auto q = dmDBCommon->NewQuery(
      "Select IDCheckoutOperationType, Max(Data) As LastData From CheckoutOperations Where "
      "IDCheckoutOperationType In (" +
      std::to_string(kCheckoutOpening) + "," + std::to_string(kCheckoutClosing) +
      ") Group By IDCheckoutOperationType");
  q->Open();
  TTillDates dates;
  for (; !q->Eof(); q->Next()) {
    const TDbValue& value = q->FieldByName("LastData");
    if (value.IsNull()) continue;
    const bool opening = q->FieldByName("IDCheckoutOperationType").AsInteger() == kCheckoutOpening;
    (opening ? dates.lastOpening : dates.lastClosing) = value.AsDateTime();
  }
  return dates;
}

TDateTime TGestoreCassa::LastOpenDate() {
  return LastDates().lastOpening;
}

TDateTime TGestoreCassa::LastCloseDate() {
  return LastDates().lastClosing;
}

bool TGestoreCassa::IsOpen() {
  ServerLockGuard lock(ServerLock());
  return LastDates().Open();
}

bool TGestoreCassa::AnswerQuestion(int32_t textId) {
  const bool yes = CheckoutSettings().AnswerTillQuestionsYes;
  LogServerError("Till question answered " + std::string(yes ? "yes" : "no") +
                     " by the setting Checkout/AnswerTillQuestionsYes : " + Translate(textId),
                 kLogNotice);
  return yes;
}

bool TGestoreCassa::Open(int32_t idOperator) {
  ServerLockGuard lock(ServerLock());
  if (!AskCloseIfOpen(idOperator)) return false;
  return InsertOperation(kCheckoutOpening, 0, 0, "", true, Money(), idOperator) >= 1;
}

bool TGestoreCassa::Close(int32_t idOperator) {
  ServerLockGuard lock(ServerLock());
  if (!IsOpen()) {
    LogTillClosed();
    return false;
  }
  return InsertOperation(kCheckoutClosing, 0, 0, "", true, Money(), idOperator) >= 1;
}

bool TGestoreCassa::AskCloseIfOpen(int32_t idOperator) {
  ServerLockGuard lock(ServerLock());
  if (!IsOpen()) return true;
  if (!AnswerQuestion(kQuestionCloseTill)) return false;
  return Close(idOperator);
}

bool TGestoreCassa::EnsureOpen(int32_t idOperator, bool mayOpen, bool quiet) {
  ServerLockGuard lock(ServerLock());
  const TTillDates dates = LastDates();
  bool open = dates.Open();
  if (CheckoutSettings().AutoOpenOnFirstOperation && Date() > dates.lastOpening) {
    // The first operation of the day: a till left open on an earlier day is closed.
    if (open) Close(idOperator);
    open = Open(idOperator);
  }
  if (!open && AnswerQuestion(kQuestionOpenTill) && mayOpen) open = Open(idOperator);
  if (!open && !quiet) LogTillClosed();
  return open;
}

bool TGestoreCassa::UnderLimit(Money amount) const {
  const TCheckoutConfig settings = CheckoutSettings();
  const Money magnitude = amount < Money() ? -amount : amount;
  return settings.DoNotRegisterOperationUnderLimit && magnitude <= settings.RegisterLimitOperation;
}

int64_t TGestoreCassa::RegisterOperation(int32_t type, int32_t idUser, int32_t paymentMode,
                                         const std::string& description, Money amount,
                                         int32_t idOperator) {
  if (UnderLimit(amount)) return 0;
  return InsertOperation(type, idUser, paymentMode, description, true, amount, idOperator);
}

int64_t TGestoreCassa::RegisterOperationOrRaise(int32_t type, int32_t idUser, int32_t paymentMode,
                                                const std::string& description, Money amount,
                                                int32_t idOperator) {
  if (UnderLimit(amount)) return 0;
  return AddRow(type, idUser, paymentMode, description, true, amount, idOperator);
}

int64_t TGestoreCassa::InsertOperation(int32_t type, int32_t idUser, int32_t paymentMode,
                                       const std::string& description, bool incoming, Money amount,
                                       int32_t idOperator) {
  try {
    return AddRow(type, idUser, paymentMode, description, incoming, amount, idOperator);
  } catch (const std::exception& e) {
    // A movement of money that the till could not record must not pass unnoticed.
    LogServerError(
        " " + ExceptionClassName(e) + ":" + e.what() + "\r\n[GestoreCassa.InsertOperation]",
        kLogError);
    return 0;
  }
}

int64_t TGestoreCassa::AddRow(int32_t type, int32_t idUser, int32_t paymentMode,
                              const std::string& description, bool incoming, Money amount,
                              int32_t idOperator) {
  TDbRecord row;
  row.Set("IDCheckoutOperationType", type);
  row.Set("IDUser", idUser);
  row.Set("PaymentMode", paymentMode);
  row.Set("Description", description);
  const TDateTime now = Now();
  row.Set("Data", TDbValue::FromDateTime(type == kCheckoutClosing ? now - kClosingLeadDays : now));
  row.Set("CheckoutIN", incoming ? amount : Money());
  row.Set("CheckoutOUT", incoming ? Money() : amount);
  row.Set("IDOperator", idOperator);
  return dmDBCommon->InsertRecord("CheckoutOperations", row);
}

}  // namespace qw
