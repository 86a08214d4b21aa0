#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "datastore/DbParam.h"

namespace qw {

class TConnectedUser;
class TDbQuery;

// The end of one session (TConnectionManager::DoLogout): the final charge, the ticket
// clean-up, the customer's logged-in mark, the Sessions row with its cost and navigation
// log, in one transaction; then the till record of the coins inserted at the workstation.
//
// A session whose customer or workstation row is gone is still closed: what needs the
// missing row is left out, the Sessions row is ended all the same, so no open session is
// left that nothing can close. Balances change relatively with exact amounts. Under
// ServerLock held by the caller; failures reach the caller.
class TSessionClose {
 public:
  TSessionClose(TConnectedUser& session, bool exhausted);
  ~TSessionClose();
  TSessionClose(const TSessionClose&) = delete;
  TSessionClose& operator=(const TSessionClose&) = delete;

  // Writes the close; afterwards UserDeleted tells whether a ticket or temporary user
  // was removed with its sessions.
  void Run();
  bool UserDeleted() const { return userDeleted_; }

  // Pieces of at most maxBytes of a text, cut so that no UTF-8 sequence is split.
  static std::vector<std::string> LogPieces(const std::string& text, size_t maxBytes);

 private:
  bool OnPhone() const;
  void FinalCharge();
  void ChargeCredit();
  void ChargeTraffic();
  void ChargeTime();
  bool TicketCleanUp();
  void CloseSessionRow();
  std::string LogText() const;
  TDbParam MacValue() const;
  void RecordCoins();

  TConnectedUser& s_;
  bool exhausted_;
  std::unique_ptr<TDbQuery> user_;         // null when the row is gone
  std::unique_ptr<TDbQuery> workstation_;  // null when the row is gone
  Money finalBalance_;                     // the row's balance after the final charge
  bool userDeleted_ = false;
  bool coinsDue_ = false;  // the credit charge ran: the coins go to the till
};

}  // namespace qw
