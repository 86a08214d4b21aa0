#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/Money.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"

namespace qw {

// One charging pass over the open sessions (TConnectionManager::EffettuaAddebiti, defined
// in ChargingPass.cpp, so that the manager does not include the pass): each
// session is debited by the rules of its navigation mode, the customer's remaining credit,
// time or traffic is written, and a session whose credit, time or traffic ran out is
// closed and its workstation told.
//
// The debits of a chunk (balances, the session rows' running costs and end dates) are
// stored in one transaction, committed before the chunk ends and before a session is
// closed (the close has its own). A chunk whose writes fail is rolled back as a whole and
// its sessions are put back as they were before it, so that the next pass charges them
// again. A pass delayed (a suspension, a slow database) charges the time since the last
// charge once.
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

  // The longest a chunk of the timer's pass charges before committing.
  static constexpr std::chrono::microseconds kChunkBudget{4000};

  // Charges sessions until the budget is spent (one session at least); true when every
  // session was seen. Caller holds ServerLock.
  bool RunChunk(std::chrono::microseconds budget);
  // All at once (one hold of the lock, one transaction); caller holds ServerLock.
  void Run();
  // Something the consoles show was changed.
  bool Changed() const { return changed_; }

 private:
  // What a charge may change of a session, to put it back when its chunk is not stored.
  struct TBefore {
    TSessionHandle Handle = 0;
    Money Cost;
    TDateTime LastCharge = 0;
    int32_t BandIndex = 0;
    bool TypeBySteps = false;
    std::optional<TVoIPCall> VoIP;  // only while a call runs
  };

  bool RunUntil(std::chrono::steady_clock::time_point until);
  // The chunk's transaction; caller holds ServerLock.
  void OpenChunk();
  void StoreChunk();
  // Rolls the chunk back and puts its sessions back; caller holds ServerLock.
  void UndoChunk() noexcept;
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
  bool chunkOpen_ = false;
  std::vector<TBefore> chunk_;  // the sessions charged in the open transaction
};

}  // namespace qw
