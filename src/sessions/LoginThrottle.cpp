#include "sessions/LoginThrottle.h"

#include <cmath>
#include <string>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"

namespace qw {

namespace {

std::string Key(std::string_view text) {
  return ascii::LowerCase(ascii::Trim(text));
}

TFailureThrottle::TTime ProgramTime() {
  return TFailureThrottle::TTime(std::llround(Now() * kMillisecondsPerDay));
}

TFailureThrottle::TSettings KeySettings(const TLoginThrottle::TSettings& s, int32_t limit) {
  TFailureThrottle::TSettings k;
  k.limit = limit;
  k.window = std::chrono::seconds(s.windowSeconds);
  k.block = std::chrono::seconds(s.blockSeconds);
  k.maxKeys = TLoginThrottle::kMaxKeys;
  return k;
}

}  // namespace

TLoginThrottle::TLoginThrottle()
    : byWorkstation_(KeySettings(settings_, settings_.failuresPerWorkstation)),
      byLogin_(KeySettings(settings_, settings_.failuresPerLogin)) {}

void TLoginThrottle::SetSettings(const TSettings& settings) {
  settings_ = settings;
  byWorkstation_.SetSettings(KeySettings(settings_, settings_.failuresPerWorkstation));
  byLogin_.SetSettings(KeySettings(settings_, settings_.failuresPerLogin));
}

bool TLoginThrottle::Allowed(std::string_view workstation, std::string_view login) const {
  const TFailureThrottle::TTime now = ProgramTime();
  return !byWorkstation_.Blocked(Key(workstation), now) && !byLogin_.Blocked(Key(login), now);
}

void TLoginThrottle::Count(TFailureThrottle& keys, std::string_view rawKey, const char* what,
                           TFailureThrottle::TTime now) {
  const std::string key = Key(rawKey);
  if (!keys.Failed(key, now)) return;
  LogQuietly(std::string("Failed logins: ") + what + " " + key + " refused for " +
                 std::to_string(settings_.blockSeconds) + " s",
             1);
}

void TLoginThrottle::Failed(std::string_view workstation, std::string_view login) {
  const TFailureThrottle::TTime now = ProgramTime();
  Count(byWorkstation_, workstation, "workstation", now);
  Count(byLogin_, login, "login", now);
}

void TLoginThrottle::Succeeded(std::string_view login) {
  byLogin_.Passed(Key(login), ProgramTime());
}

}  // namespace qw
