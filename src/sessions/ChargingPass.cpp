#include "sessions/ChargingPass.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/DbValue.h"
#include "datastore/RateInForce.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/DateTime.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// A prepaid session without bands ends when its credit would fall to this or below.
const Money kLeastCredit = Money::FromUnits(60);
constexpr double kOneSecond = 1.0 / kSecondsPerDay;

bool DisconnectOnZero() {
  const TServerConfig* c = ServerConfig.TryGet();
  return c ? c->DisconnectionOnZeroCreditBalance : true;
}

std::unique_ptr<TDbQuery> UserRow(int32_t idUser) {
  auto q = dmDBCommon->NewQuery("Select Balance, AvailableKB From Users Where IDUser=?", {idUser});
  q->Open();
  return q;
}

}  // namespace

void TConnectionManager::EffettuaAddebiti() {
  std::unique_ptr<TChargingPass> pass;
  for (bool done = false; !done;) {
    // Suspended between chunks too: a backup that begins stops the pass where it is.
    if (Suspended) break;
    ServerLockGuard lock(ServerLock());
    const auto started = std::chrono::steady_clock::now();
    try {
      if (!pass) {
        if (!dmDBCommon.Exists() || !dmDBCommon->Connected()) break;
        pass = std::make_unique<TChargingPass>(*this);
      }
      done = pass->RunChunk(TChargingPass::kChunkBudget);
    } catch (const std::exception& e) {
      LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[Conn.Charging]");
      done = true;
    }
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    longestHoldMicros_ = std::max<int64_t>(longestHoldMicros_, held.count());
  }
  if (pass && pass->Changed()) NotifyManagers(kSectionsCredit);
  LogQuietly("Effettua Addebiti -  Mem used :" + std::to_string(GetMemoryInUse()), kLogDiagnostic);
}

TChargingPass::TChargingPass(TConnectionManager& manager) : manager_(manager) {
  AssertServerLockHeld();
  handles_.reserve(static_cast<size_t>(manager_.Count()));
  for (int i = 0; i < manager_.Count(); ++i) handles_.push_back(manager_.HandleAt(i));
}

bool TChargingPass::RunChunk(std::chrono::microseconds budget) {
  return RunUntil(std::chrono::steady_clock::now() + budget);
}

bool TChargingPass::RunUntil(std::chrono::steady_clock::time_point until) {
  if (next_ >= handles_.size()) return true;  // no transaction for nothing to charge
  bool first = true;
  OpenChunk();
  try {
    while (next_ < handles_.size() && (first || std::chrono::steady_clock::now() < until)) {
      first = false;
      const TSessionHandle handle = handles_[next_++];
      index_ = manager_.IndexOfHandle(handle);
      if (index_ < 0) continue;  // closed since the pass began
      TConnectedUser& s = manager_.Session(index_);
      TBefore& before = chunk_.emplace_back();
      before.Handle = handle;
      before.Cost = s.Cost;
      before.LastCharge = s.LastCharge;
      before.BandIndex = s.BandIndex;
      before.TypeBySteps = s.Rate.TypeBySteps;
      if (s.VoIP.TelefonataInCorso) {
        before.VoIP = s.VoIP;
        TVoIPChargeResult call = s.ChargeVoIPCall();
        if (call.charged) changed_ = true;
        if (call.exhausted) {
          LogoutExhausted();
          continue;
        }
      }
      ChargeSession(s);
    }
    StoreChunk();
  } catch (...) {
    UndoChunk();
    throw;
  }
  return next_ >= handles_.size();
}

void TChargingPass::OpenChunk() {
  dmDBCommon->Connection().StartTransaction();
  chunkOpen_ = true;
}

void TChargingPass::StoreChunk() {
  if (!chunkOpen_) return;
  chunkOpen_ = false;
  dmDBCommon->Connection().Commit();
  chunk_.clear();
}

void TChargingPass::UndoChunk() noexcept {
  if (chunkOpen_) {
    chunkOpen_ = false;
    try {
      if (dmDBCommon.Exists() && dmDBCommon->Connected()) dmDBCommon->Connection().Rollback();
    } catch (...) {
      // The backend has rolled back on its own or is gone.
    }
  }
  for (TBefore& before : chunk_) {
    TConnectedUser* s = manager_.FindByHandle(before.Handle);
    if (!s) continue;
    s->Cost = before.Cost;
    s->LastCharge = before.LastCharge;
    s->BandIndex = before.BandIndex;
    s->Rate.TypeBySteps = before.TypeBySteps;
    if (before.VoIP) s->VoIP = std::move(*before.VoIP);
  }
  chunk_.clear();
}

void TChargingPass::Run() {
  // No limit: now + microseconds::max() would overflow.
  RunUntil(std::chrono::steady_clock::time_point::max());
}

void TChargingPass::ChargeSession(TConnectedUser& s) {
  if (s.IDWorkstationType == kWorkstationPhone) return;
  if ((s.NavigationMode == 0 || s.NavigationMode == 1) && !s.RechargeMode)
    ChargeCredit(s);
  else if (s.NavigationMode == 4)
    ChargeTime(s);
  else if (s.NavigationMode == 2)
    ChargeTraffic(s);
}

const TInfoTariffa& TChargingPass::RateInForce(int32_t idWeeklyRatePlan) {
  auto found = rates_.find(idWeeklyRatePlan);
  if (found != rates_.end()) return found->second;
  TInfoTariffa current;
  GetCurrentRate(idWeeklyRatePlan, current);
  return rates_.emplace(idWeeklyRatePlan, std::move(current)).first->second;
}

void TChargingPass::RefreshRate(TConnectedUser& s) {
  const TDateTime now = Now();
  const bool newDay = std::floor(now) != std::floor(s.LastCharge);
  if (!s.Rate.ByDayHourRanges && !newDay) return;
  // Plan 0 has no rate tables: its prices stay what the session holds.
  if (s.IDWeeklyRatePlan == 0) {
    s.Rate.IDRate = 1;
    return;
  }
  // Looked up once per plan and pass; the session's bands stay as they are.
  const TInfoTariffa& current = RateInForce(s.IDWeeklyRatePlan);
  if (current.IDRate <= 0) return;  // nothing in force now: the prices held stay
  s.Rate.IDRate = current.IDRate;
  s.Rate.HourlyCost = current.HourlyCost;
  s.Rate.PrintPageCost = current.PrintPageCost;
  s.Rate.SMSCost = current.SMSCost;
  s.Rate.ByDayHourRanges = current.ByDayHourRanges;
}

int TChargingPass::EnterBand(TConnectedUser& s) {
  auto& steps = s.Rate.Steps;
  // Total minutes from whole milliseconds, so that a date's rounding takes no minute off.
  const int64_t elapsed =
      std::llround((Now() - s.SessionStart + kOneSecond) * kMillisecondsPerDay) / 60000;
  const size_t next = static_cast<size_t>(std::max(s.BandIndex, -1) + 1);
  if (next < steps.size() && steps[next].FromMinutes <= elapsed) {
    s.BandIndex = static_cast<int32_t>(next);
    return s.BandIndex;
  }
  // Past the last band: from the next pass the hourly price applies.
  if (next >= steps.size() && (steps.empty() || steps.back().UpToMinutes <= elapsed))
    s.Rate.TypeBySteps = false;
  return -1;
}

void TChargingPass::ChargeCredit(TConnectedUser& s) {
  RefreshRate(s);
  const bool bands = s.Rate.TypeBySteps;
  Money amount;
  int entered = -1;
  if (bands) {
    entered = EnterBand(s);
    if (entered >= 0) amount = s.Rate.Steps[entered].Cost;
  } else {
    amount = s.Rate.HourlyCost.Scaled(std::max(0.0, (Now() - s.LastCharge) * 24.0));
  }
  if (DisconnectOnZero() && s.NavigationMode == 1 &&
      s.ConncectionType != kConnectionRemoteLocation) {
    bool exhausted = false;
    if (entered >= 0) {
      auto row = UserRow(s.IDUser);
      exhausted = !row->Eof() && row->FieldByName("Balance").AsMoney() < amount;
    } else if (!bands) {
      exhausted = s.GetResidualCredit() - amount <= kLeastCredit;
    }
    if (exhausted) {
      // The band was not paid for: it is not the session's.
      if (entered >= 0) --s.BandIndex;
      LogoutExhausted();
      return;
    }
  }
  if (amount > Money()) {
    // The chunk's transaction holds the two writes together (DebitBalance would add a
    // savepoint of its own to each).
    TConnectedUser::DebitUser(s.IDUser, amount);
    s.WriteRunningCost(s.Cost + amount);
    s.Cost += amount;
    changed_ = true;
  }
  s.LastCharge = Now();
}

void TChargingPass::ChargeTime(TConnectedUser& s) {
  TdmDBCommon& db = *dmDBCommon;
  const TDateTime elapsed = Now() - s.SessionStart;
  const std::string set = "UPDATE Users Set AvailableTime=? Where IDUser=?";
  if (s.AvailableTime > elapsed) {
    // Both writes in the chunk's transaction.
    db.ExecSQL(set, {TDbParam::DateTime(s.AvailableTime - elapsed), s.IDUser});
    s.WriteRunningCost(s.Cost);
    changed_ = true;
    s.LastCharge = Now();
    return;
  }
  db.ExecSQL(set, {TDbParam::DateTime(0), s.IDUser});
  LogoutExhausted();
}

void TChargingPass::ChargeTraffic(TConnectedUser& s) {
  TdmDBCommon& db = *dmDBCommon;
  const std::string set = "UPDATE Users Set AvailableKB=? Where IDUser=?";
  const int64_t used = s.GetTrafficKB();
  if (used >= s.AvailableKB) {
    db.ExecSQL(set, {0, s.IDUser});
    LogoutExhausted();
    return;
  }
  const int64_t remaining = s.AvailableKB - used;
  auto row = UserRow(s.IDUser);
  TDbValue stored = row->Eof() ? TDbValue() : row->FieldByName("AvailableKB");
  if (stored.IsNull() || stored.AsInteger() != remaining) {
    // Both writes in the chunk's transaction.
    db.ExecSQL(set, {remaining, s.IDUser});
    s.WriteRunningCost(s.Cost);
    changed_ = true;
  }
  s.LastCharge = Now();
}

// Closes the session at the pass's index. One that cannot be closed is passed over, so it
// neither stops the pass nor is tried twice (the pass goes on by handle).
void TChargingPass::LogoutExhausted() {
  // What the chunk charged so far is stored first: the close commits on its own.
  StoreChunk();
  TConnectedUser& s = manager_.Session(index_);
  const int32_t kind = s.ConncectionType;
  const int32_t workstation = s.IDWorkstation;
  std::string text;
  const bool closed = manager_.DoLogout(index_, true, true, text);
  OpenChunk();
  if (!closed) return;
  changed_ = true;
  if (kind == kConnectionWired || kind == kConnectionSecondLan) {
    if (TSocketsManager* server = SocketsManager.TryGet())
      server->SendToWorkstation(workstation, "TipoMessaggio=20\r\n" + text);
  } else {
    CustomersNetworkChanged();
  }
}

}  // namespace qw
