#pragma once

#include <cstdint>
#include <string>

#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"
#include "platform/ProgramInstance.h"

namespace qw {

// Operation types of CheckoutOperations (IDCheckoutOperationType).
enum TCheckoutOperationType : int32_t {
  kCheckoutOpening = 1,
  kCheckoutClosing = 2,
  kCheckoutBalanceSettlement = 6,  // a console settles a customer's balance
  kCheckoutOrderSettlement = 7,
  kCheckoutCredit = 8,  // top-ups, credit changes, recharges, post-paid settlements
  kCheckoutTimePackage = 9,
  kCheckoutTrafficPackage = 10,
  kCheckoutFlatRenewal = 11,
  kCheckoutTicketSale = 13,
};

// The till: every money movement of the shop as a row of CheckoutOperations. It keeps
// nothing in memory; whether the till is open is read each time from the dates of the
// last opening and the last closing in the table (open when the last opening is later
// than the last closing; equal dates count as closed).
//
// Works on the program's database module (dmDBCommon) and reads section Checkout of the
// configuration (its defaults when there is none). Engine thread, or any thread: each
// operation holds ServerLock for the whole of its reads and writes.
//
// The yes/no questions once put to an operator at the screen (text 460 before an open
// till is closed, text 461 before a closed one is opened) are answered by the setting
// Checkout/AnswerTillQuestionsYes; each answer is logged at level 1.
class TGestoreCassa {
 public:
  TGestoreCassa() = default;
  TGestoreCassa(const TGestoreCassa&) = delete;
  TGestoreCassa& operator=(const TGestoreCassa&) = delete;

  // The latest Data of an opening (closing); 0 when there is none. A failed query raises.
  TDateTime LastOpenDate();
  TDateTime LastCloseDate();
  bool IsOpen();

  // Records an opening (a till left open is closed first when the question allows it);
  // true when it was recorded.
  bool Open(int32_t idOperator);
  // Records a closing dated 1.2 s before now, so an opening that follows at once sorts
  // after it. A till already closed: text 419 logged at level 0, false.
  bool Close(int32_t idOperator);
  // True when the till was closed, or is closed afterwards (question 460 answered yes
  // and the closing recorded).
  bool AskCloseIfOpen(int32_t idOperator);
  // Whether the operation that follows may be recorded: with AutoOpenOnFirstOperation,
  // the first one of a day closes a till left open on an earlier day and opens it for
  // today; a till still closed is opened when question 461 is answered yes and mayOpen
  // is set. True only when the till is open in the end (an opening that could not be
  // recorded leaves it closed). When it stays closed and quiet is not set, text 419 is
  // logged at level 0.
  bool EnsureOpen(int32_t idOperator, bool mayOpen, bool quiet);

  // A customer operation, its amount into CheckoutIN with its sign (a refund is negative).
  // Nothing is recorded (0) when DoNotRegisterOperationUnderLimit is on and the amount is
  // at most RegisterLimitOperation in absolute value. The new row's id; 0 when nothing
  // was recorded (a failed insert is logged at level 0).
  int64_t RegisterOperation(int32_t type, int32_t idUser, int32_t paymentMode,
                            const std::string& description, Money amount, int32_t idOperator);
  // The same for a caller that records the movement together with other changes in one
  // transaction: a failed insert raises instead (and the caller rolls back).
  int64_t RegisterOperationOrRaise(int32_t type, int32_t idUser, int32_t paymentMode,
                                   const std::string& description, Money amount,
                                   int32_t idOperator);
  // One row: the amount into CheckoutIN when incoming, else into CheckoutOUT (the other
  // column 0). The new row's id; 0 when the insert failed (logged at level 0).
  int64_t InsertOperation(int32_t type, int32_t idUser, int32_t paymentMode,
                          const std::string& description, bool incoming, Money amount,
                          int32_t idOperator);

 private:
  // The latest Data of an opening and of a closing (0 when there is none), read in one
  // query.
  struct TTillDates {
    TDateTime lastOpening = 0;
    TDateTime lastClosing = 0;
    bool Open() const { return lastOpening > 0 && lastOpening > lastClosing; }
  };
  TTillDates LastDates();
  bool AnswerQuestion(int32_t textId);
  bool UnderLimit(Money amount) const;
  int64_t AddRow(int32_t type, int32_t idUser, int32_t paymentMode, const std::string& description,
                 bool incoming, Money amount, int32_t idOperator);
};

// The program's till; created by the start sequence after the connection manager.
extern ProgramInstance<TGestoreCassa> GestoreCassa;

}  // namespace qw
