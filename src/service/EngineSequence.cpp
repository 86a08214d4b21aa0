#include "service/EngineSequence.h"

#include <exception>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MailQueue.h"

namespace qw {

namespace {

enum class Guard { Logged, EndsStartQuietly, EndsStart, Unguarded };

struct StartStepInfo {
  StartStepId step;
  const char* guardText;
  Guard guard;
};

// One row per step, in the order of StartStepId (checked below), each naming its step.
constexpr StartStepInfo kStartSteps[] = {
    {StartStepId::DataFolders, "Error creating data folders", Guard::EndsStartQuietly},
    {StartStepId::Database, "", Guard::EndsStart},
    {StartStepId::SocketsManager, "SocketsManager init error : ", Guard::Logged},
    {StartStepId::GestoreOperatoriServer, "GestoreOperatoriServer init error : ", Guard::Logged},
    {StartStepId::PrinterMonitorEngine, "PrinterMonitorEngine init error : ", Guard::Logged},
    {StartStepId::LocationsManager, "LocationsManager init error : ", Guard::Logged},
    {StartStepId::ConnectionManager, "ConnectionManager init error : ", Guard::Logged},
    {StartStepId::GestoreServerMultipli, "GestoreServerMultipli init error : ", Guard::Logged},
    {StartStepId::GestorePostazioni, "GestorePostazioni init error : ", Guard::Logged},
    {StartStepId::BridgeEngine, "BridgeEngine init error : ", Guard::Logged},
    {StartStepId::WebEngine, "WebEngine create error : ", Guard::Logged},
    {StartStepId::BridgeEngineStart, "BridgeEngine start error : ", Guard::Logged},
    {StartStepId::ConnectionManagerSetActive, "ConnectionManager init error : ", Guard::Logged},
    {StartStepId::GestoreCassa, "GestoreCassa init error : ", Guard::Logged},
    {StartStepId::Cache, "Cache init error : ", Guard::Logged},
    // The text is the one the shops' logs have always carried.
    {StartStepId::SipEngine, "GesSipEnginetoreOperatori init error : ", Guard::Logged},
    {StartStepId::SocketsManagerOpen, "", Guard::Unguarded},
    {StartStepId::Listening, "", Guard::EndsStart},
    {StartStepId::StartupCleanup, "", Guard::Unguarded},
    {StartStepId::CreditReset, "", Guard::Unguarded},
    {StartStepId::Scheduler, "Scheduler init error : ", Guard::Logged},
};

struct StopStepInfo {
  StopStepId step;
  const char* name;  // in "Free Engine [<name>] error : "
};

// One row per step, in the order of StopStepId (checked below).
constexpr StopStepInfo kStopSteps[] = {
    {StopStepId::BridgeEngineTimer, "BridgeEngine"},
    {StopStepId::Scheduler, "Scheduler"},
    {StopStepId::SocketsManager, "SocketsManager"},
    {StopStepId::ConnectionManagerShutdown, "ConnectionManager"},
    {StopStepId::WebEngine, "WebEngine"},
    {StopStepId::BridgeEngine, "BridgeEngine"},
    {StopStepId::SipEngine, "Misc"},
    {StopStepId::ConnectionManager, "Misc"},
    {StopStepId::GestoreServerMultipli, "Misc"},
    {StopStepId::PrinterMonitorEngine, "Misc"},
    {StopStepId::Cache, "Misc"},
    {StopStepId::GestoreCassa, "Misc"},
    {StopStepId::GestoreOperatoriServer, "Misc"},
};

// Every row sits at its step's index, so a step added to an enum without its row (or a
// row moved) does not compile.
template <class Row, size_t N, class Id>
constexpr bool RowsInStepOrder(const Row (&rows)[N], Id count) {
  if (N != static_cast<size_t>(count)) return false;
  for (size_t i = 0; i < N; ++i)
    if (static_cast<size_t>(rows[i].step) != i) return false;
  return true;
}
static_assert(RowsInStepOrder(kStartSteps, StartStepId::Count));
static_assert(RowsInStepOrder(kStopSteps, StopStepId::Count));

// Well within the service manager's wait for the whole stop.
constexpr std::chrono::seconds kMailDrainAtStop{10};

constexpr size_t kFirstMiscStep = static_cast<size_t>(StopStepId::SipEngine);

}  // namespace

void TEngineSequence::AttachStart(StartStepId step, StartAction action) {
  start_[static_cast<size_t>(step)] = std::move(action);
}

void TEngineSequence::AttachStop(StopStepId step, StopAction action) {
  stop_[static_cast<size_t>(step)] = std::move(action);
}

void TEngineSequence::AttachRelease(StopAction action) {
  release_.push_back(std::move(action));
}

void TEngineSequence::ReleaseWithProcess() {
  for (auto it = release_.rbegin(); it != release_.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      LogQuietly(std::string("Free Engine [Release] error : ") + e.what());
    }
  }
}

bool TEngineSequence::HasStart(StartStepId step) const {
  return static_cast<bool>(start_[static_cast<size_t>(step)]);
}

bool TEngineSequence::ServerEngineStart() {
  for (size_t i = 0; i < start_.size(); ++i) {
    const StartStepInfo& info = kStartSteps[i];
    const StartAction& action = start_[i];
    switch (info.guard) {
      case Guard::Logged:
        if (!action) break;
        try {
          action();
        } catch (const std::exception& e) {
          LogQuietly(std::string(info.guardText) + e.what());
        }
        break;
      case Guard::EndsStartQuietly: {
        if (!action) break;
        bool ok = false;
        try {
          ok = action();
        } catch (const std::exception&) {
          ok = false;
        }
        if (!ok) {
          LogQuietly(info.guardText);
          return false;
        }
        break;
      }
      case Guard::EndsStart:
        if (!action || !action()) return false;
        if (static_cast<StartStepId>(i) == StartStepId::Listening) reachedListening_ = true;
        break;
      case Guard::Unguarded:
        if (action) action();
        break;
    }
  }
  return true;
}

void TEngineSequence::ServerEngineStop() {
  for (size_t i = 0; i < kFirstMiscStep; ++i) {
    if (!stop_[i]) continue;
    try {
      stop_[i]();
    } catch (const std::exception& e) {
      LogQuietly(std::string("Free Engine [") + kStopSteps[i].name + "] error : " + e.what());
    }
  }
  try {
    for (size_t i = kFirstMiscStep; i < stop_.size(); ++i)
      if (stop_[i]) stop_[i]();
  } catch (const std::exception& e) {
    LogQuietly(std::string("Free Engine [Misc] error : ") + e.what());
  }
  // Last, when nothing can queue more: mail still waiting gets a bounded chance to leave.
  StopMailQueue(kMailDrainAtStop);
}

TEngineSequence& EngineSequence() {
  static TEngineSequence sequence;
  return sequence;
}

}  // namespace qw
