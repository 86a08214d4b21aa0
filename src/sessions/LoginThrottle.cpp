#include "sessions/LoginThrottle.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"

namespace qw {

namespace {

// What the log shows of a key a peer typed: one short line.
constexpr size_t kShownKey = 40;

std::string Key(std::string_view text) {
  return ascii::LowerCase(ascii::Trim(text));
}

std::string Shown(std::string key) {
  if (key.size() > kShownKey) key = key.substr(0, kShownKey) + "...";
  return key;
}

std::string PairKey(const std::string& login, const std::string& source) {
  return login + "\n" + source;
}

TFailureThrottle::TTime ProgramTime() {
  return TFailureThrottle::TTime(std::llround(Now() * kMillisecondsPerDay));
}

std::chrono::seconds Block(const TLoginThrottle::TSettings& s) {
  return std::chrono::seconds(std::max(1, s.blockSeconds));
}

std::chrono::seconds MaxBlock(const TLoginThrottle::TSettings& s) {
  return std::max(Block(s), std::chrono::seconds(s.maxBlockSeconds));
}

TFailureThrottle::TSettings SourceSettings(const TLoginThrottle::TSettings& s) {
  return {s.failuresPerWorkstation, std::chrono::seconds(s.windowSeconds), Block(s),
          TLoginThrottle::kMaxKeys};
}

// Blocks that grow: the window spans the longest block, so that a guesser who waits out
// each block still meets the next, longer one.
TFailureThrottle::TSettings GrowingSettings(const TLoginThrottle::TSettings& s) {
  const auto window =
      std::max<TFailureThrottle::TTime>(std::chrono::seconds(s.windowSeconds), MaxBlock(s));
  return {s.failuresPerLogin, window, Block(s), TLoginThrottle::kMaxKeys, MaxBlock(s)};
}

std::string Seconds(TFailureThrottle::TTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

}  // namespace

std::string CustomerLoginKey(bool ticket, std::string_view login) {
  return std::string(ticket ? "ticket:" : "login:") + std::string(login);
}

TLoginThrottle::TLoginThrottle()
    : bySource_(SourceSettings(settings_)),
      byLoginAndSource_(GrowingSettings(settings_)),
      byLogin_(GrowingSettings(settings_)),
      log_(Block(settings_), [](const std::string& line) { LogQuietly(line, 1); }) {}

void TLoginThrottle::SetSettings(const TSettings& settings) {
  settings_ = settings;
  bySource_.SetSettings(SourceSettings(settings_));
  byLoginAndSource_.SetSettings(GrowingSettings(settings_));
  byLogin_.SetSettings(GrowingSettings(settings_));
}

bool TLoginThrottle::Trusted(const std::string& login, const std::string& source) const {
  auto it = passedFrom_.find(login);
  return it != passedFrom_.end() &&
         std::find(it->second.begin(), it->second.end(), source) != it->second.end();
}

void TLoginThrottle::Trust(const std::string& login, const std::string& source) {
  if (source.empty()) return;
  // Bounded like the counts: a full table starts over rather than grow.
  if (passedFrom_.size() >= kMaxKeys && !passedFrom_.contains(login)) passedFrom_.clear();
  std::vector<std::string>& sources = passedFrom_[login];
  std::erase(sources, source);
  sources.insert(sources.begin(), source);
  if (sources.size() > kMaxTrustedSources) sources.pop_back();
}

bool TLoginThrottle::Allowed(std::string_view rawSource, std::string_view rawLogin,
                             const TTry& how) const {
  const TFailureThrottle::TTime now = ProgramTime();
  const std::string source = Key(rawSource);
  const std::string login = Key(rawLogin);
  const std::string pair = PairKey(login, source);
  const bool passed = Trusted(login, source);
  if (bySource_.Blocked(source, now) && !passed) return false;
  if (byLoginAndSource_.Blocked(pair, now)) return false;
  if (!byLogin_.Blocked(login, now) || passed || how.ownDevice) return true;
  return !how.chosenSource && !byLoginAndSource_.Counting(pair, now);
}

void TLoginThrottle::Failed(std::string_view rawSource, std::string_view rawLogin,
                            const TTry& how) {
  const TFailureThrottle::TTime now = ProgramTime();
  const std::string source = Key(rawSource);
  const std::string login = Key(rawLogin);
  const std::string pair = PairKey(login, source);
  // Whoever cannot show where he tries from may have named the customer's own source: his
  // failures count against the login, never against that source.
  const bool counted = how.proven || !Trusted(login, source);
  if (counted && bySource_.Failed(source, now))
    log_.Note("Failed logins: workstations refused",
              "Failed logins: workstation " + Shown(source) + " refused for " +
                  Seconds(bySource_.BlockedUntil(source) - now) + " s");
  if (counted && byLoginAndSource_.Failed(pair, now))
    log_.Note("Failed logins: logins refused at one workstation",
              "Failed logins: login " + Shown(login) + " refused at " + Shown(source) + " for " +
                  Seconds(byLoginAndSource_.BlockedUntil(pair) - now) + " s");
  if (byLogin_.Failed(login, now))
    log_.Note("Failed logins: logins held back",
              "Failed logins: login " + Shown(login) + " failed too often from everywhere, " +
                  "held back for " + Seconds(byLogin_.BlockedUntil(login) - now) + " s");
}

void TLoginThrottle::Succeeded(std::string_view rawSource, std::string_view rawLogin) {
  const TFailureThrottle::TTime now = ProgramTime();
  const std::string source = Key(rawSource);
  const std::string login = Key(rawLogin);
  // The source's count stays: a guesser cannot wipe it with a login of his own.
  byLoginAndSource_.Passed(PairKey(login, source), now);
  Trust(login, source);
}

}  // namespace qw
