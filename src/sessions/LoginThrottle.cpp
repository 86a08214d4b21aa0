#include "sessions/LoginThrottle.h"

#include "CommonQuaywise/ErrorLog.h"
#include "datastore/DataStoreTexts.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

std::string Key(std::string_view text) {
  return ascii::LowerCase(ascii::Trim(text));
}

TDateTime Seconds(int32_t seconds) {
  return static_cast<double>(seconds) / kSecondsPerDay;
}

}  // namespace

bool TLoginThrottle::Blocked(TMap& map, std::string_view key, TDateTime now) {
  auto it = map.find(Key(key));
  return it != map.end() && now < it->second.blockedUntil;
}

bool TLoginThrottle::Allowed(std::string_view workstation, std::string_view login) {
  const TDateTime now = Now();
  return !Blocked(byWorkstation_, workstation, now) && !Blocked(byLogin_, login, now);
}

void TLoginThrottle::Count(TMap& map, std::string_view rawKey, int32_t limit, const char* what,
                           TDateTime now) {
  std::string key = Key(rawKey);
  if (key.empty() || limit <= 0) return;
  if (map.size() >= kMaxKeys) Prune(map, now);
  TCounter& c = map[key];
  if (now - c.windowStart >= Seconds(settings_.windowSeconds) || now < c.windowStart) {
    c.failures = 0;
    c.windowStart = now;
  }
  if (now < c.blockedUntil) return;  // already blocked: this burst was logged
  if (++c.failures < limit) return;
  c.blockedUntil = now + Seconds(settings_.blockSeconds);
  c.failures = 0;
  c.windowStart = c.blockedUntil;
  LogQuietly(std::string("Failed logins: ") + what + " " + key + " refused for " +
                 std::to_string(settings_.blockSeconds) + " s",
             1);
}

void TLoginThrottle::Failed(std::string_view workstation, std::string_view login) {
  const TDateTime now = Now();
  Count(byWorkstation_, workstation, settings_.failuresPerWorkstation, "workstation", now);
  Count(byLogin_, login, settings_.failuresPerLogin, "login", now);
}

void TLoginThrottle::Succeeded(std::string_view login) {
  auto it = byLogin_.find(Key(login));
  if (it != byLogin_.end() && !(Now() < it->second.blockedUntil)) byLogin_.erase(it);
}

void TLoginThrottle::Prune(TMap& map, TDateTime now) {
  const TDateTime window = Seconds(settings_.windowSeconds);
  for (auto it = map.begin(); it != map.end();) {
    const TCounter& c = it->second;
    bool quiet = !(now < c.blockedUntil) && now - c.windowStart >= window;
    it = quiet ? map.erase(it) : std::next(it);
  }
  // Still full of live keys (a flood of distinct names): start over rather than grow.
  if (map.size() >= kMaxKeys) map.clear();
}

}  // namespace qw
