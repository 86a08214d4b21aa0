#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/Money.h"
#include "sessions/ConnectionManager.h"

namespace qw {

class TConnectedUser;

// One charging pass over the open sessions (TConnectionManager::EffettuaAddebiti, defined
// in ChargingPass.cpp, so that the manager does not include the pass): each
// session is debited by the rules of its navigation mode, the customer's remaining credit,
// time or traffic is written, and a session whose credit, time or traffic ran out is
// closed and its workstation told.
//
// Every debit writes the balance and the session row's running cost and end date in one
// transaction. A pass delayed (a suspension, a slow database) charges the time since the
// last charge once.
//
// The pass runs in chunks, for each of which the caller holds ServerLock, so that no single
// hold of the lock lasts long however many sessions are open; between chunks the list may
// change: the pass goes by the sessions open when it began (by handle), passes over those
// closed meanwhile and leaves those opened meanwhile to the next pass. A failure ends the
// pass and reaches the caller.
class TChargingPass {
 public:
  // Takes the sessions open now; caller holds ServerLock.
  explicit TChargingPass(TConnectionManager& manager);

  // Charges sessions until the budget is spent (one session at least); true when every
  // session was seen.
  bool RunChunk(std::chrono::microseconds budget);
  // All at once (one hold of the lock).
  void Run();
  // Something the consoles show was changed.
  bool Changed() const { return changed_; }

 private:
  bool RunUntil(std::chrono::steady_clock::time_point until);
  void ChargeSession(TConnectedUser& s);
  void ChargeCredit(TConnectedUser& s);
  void ChargeTime(TConnectedUser& s);
  void ChargeTraffic(TConnectedUser& s);
  void LogoutExhausted();
  // The rate's prices at this moment, for a rate that follows the time of day or a
  // session that has run into a new day; the session's band state is kept. Caller holds
  // ServerLock.
  void RefreshRate(TConnectedUser& s);
  // The rate in force for a plan, looked up at its first use in this pass; caller holds
  // ServerLock.
  const TInfoTariffa& RateInForce(int32_t idWeeklyRatePlan);
  // The band entered at this pass, -1 when none.
  static int EnterBand(TConnectedUser& s);

  TConnectionManager& manager_;
  std::vector<TSessionHandle> handles_;
  size_t next_ = 0;
  int index_ = 0;  // the list index of the session being charged
  bool changed_ = false;
  std::map<int32_t, TInfoTariffa> rates_;
};

}  // namespace qw
