#include "service/EngineSequence.h"

#include <exception>

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

namespace {

enum class Guard { Logged, EndsStartQuietly, EndsStart, Unguarded };

struct StartStepInfo {
  const char* guardText;
  Guard guard;
};

// Indexed by StartStepId.
constexpr StartStepInfo kStartSteps[] = {
    {"Error creating data folders", Guard::EndsStartQuietly},
    {"", Guard::EndsStart},
    {"SocketsManager init error : ", Guard::Logged},
    {"GestoreOperatoriServer init error : ", Guard::Logged},
    {"PrinterMonitorEngine init error : ", Guard::Logged},
    {"LocationsManager init error : ", Guard::Logged},
    {"ConnectionManager init error : ", Guard::Logged},
    {"GestoreServerMultipli init error : ", Guard::Logged},
    {"GestorePostazioni init error : ", Guard::Logged},
    {"BridgeEngine init error : ", Guard::Logged},
    {"WebEngine create error : ", Guard::Logged},
    {"BridgeEngine start error : ", Guard::Logged},
    {"ConnectionManager init error : ", Guard::Logged},
    {"GestoreCassa init error : ", Guard::Logged},
    {"Cache init error : ", Guard::Logged},
    // The text is the one the shops' logs have always carried.
    {"GesSipEnginetoreOperatori init error : ", Guard::Logged},
    {"", Guard::Unguarded},
    {"", Guard::EndsStart},
    {"", Guard::Unguarded},
    {"", Guard::Unguarded},
    {"Scheduler init error : ", Guard::Logged},
};
static_assert(std::size(kStartSteps) == static_cast<size_t>(StartStepId::Count));

// Indexed by StopStepId.
constexpr const char* kStopNames[] = {
    "BridgeEngine", "Scheduler",    "SocketsManager", "ConnectionManager",
    "WebEngine",    "BridgeEngine", "Misc",           "Misc",
    "Misc",         "Misc",         "Misc",           "Misc",
    "Misc"};
static_assert(std::size(kStopNames) == static_cast<size_t>(StopStepId::Count));
constexpr size_t kFirstMiscStep = static_cast<size_t>(StopStepId::SipEngine);

}  // namespace

void TEngineSequence::AttachStart(StartStepId step, StartAction action) {
  start_[static_cast<size_t>(step)] = std::move(action);
}

void TEngineSequence::AttachStop(StopStepId step, StopAction action) {
  stop_[static_cast<size_t>(step)] = std::move(action);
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
      LogQuietly(std::string("Free Engine [") + kStopNames[i] + "] error : " + e.what());
    }
  }
  try {
    for (size_t i = kFirstMiscStep; i < stop_.size(); ++i)
      if (stop_[i]) stop_[i]();
  } catch (const std::exception& e) {
    LogQuietly(std::string("Free Engine [Misc] error : ") + e.what());
  }
}

TEngineSequence& EngineSequence() {
  static TEngineSequence sequence;
  return sequence;
}

}  // namespace qw
