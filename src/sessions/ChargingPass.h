#pragma once

#include <cstdint>

#include "CommonQuaywise/Money.h"

namespace qw {

class TConnectionManager;
class TConnectedUser;

// One charging pass over the open sessions (TConnectionManager::EffettuaAddebiti): each
// session is debited by the rules of its navigation mode, the customer's remaining credit,
// time or traffic is written, and a session whose credit, time or traffic ran out is
// closed and its workstation told.
//
// Every debit writes the balance and the session row's running cost and end date in one
// transaction. A pass delayed (a suspension, a slow database) charges the time since the
// last charge once. Under ServerLock held by the caller; a failure ends the pass and
// reaches the caller.
class TChargingPass {
 public:
  explicit TChargingPass(TConnectionManager& manager) : manager_(manager) {}

  void Run();
  // Something the consoles show was changed.
  bool Changed() const { return changed_; }

 private:
  void ChargeSession(TConnectedUser& s);
  void ChargeCredit(TConnectedUser& s);
  void ChargeTime(TConnectedUser& s);
  void ChargeTraffic(TConnectedUser& s);
  void LogoutExhausted();
  // The rate's prices at this moment, for a rate that follows the time of day or a
  // session that has run into a new day; the session's band state is kept.
  static void RefreshRate(TConnectedUser& s);
  // The band entered at this pass, -1 when none.
  static int EnterBand(TConnectedUser& s);

  TConnectionManager& manager_;
  int index_ = 0;
  bool changed_ = false;
};

}  // namespace qw
