#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/DateTime.h"

namespace qw {

// Slows down the guessing of passwords: failed logins are counted per workstation (the
// device's address or name) and per login; a key that failed too often within the window
// is refused for a while, with the same text as a wrong password. In memory only. One
// line is logged when a key becomes blocked, not one per attempt. Under ServerLock.
class TLoginThrottle {
 public:
  struct TSettings {
    int32_t failuresPerWorkstation = 10;
    int32_t failuresPerLogin = 5;
    int32_t windowSeconds = 300;
    int32_t blockSeconds = 60;
  };
  // Keys above this many are dropped, oldest first, once they are quiet.
  static constexpr size_t kMaxKeys = 20000;

  void SetSettings(const TSettings& settings) { settings_ = settings; }
  const TSettings& Settings() const { return settings_; }

  // False while either key is blocked.
  bool Allowed(std::string_view workstation, std::string_view login);
  // A failed login of these keys.
  void Failed(std::string_view workstation, std::string_view login);
  // A successful login clears the login's count (not the workstation's).
  void Succeeded(std::string_view login);

 private:
  struct TCounter {
    int32_t failures = 0;
    TDateTime windowStart = 0;
    TDateTime blockedUntil = 0;
  };
  using TMap = std::unordered_map<std::string, TCounter>;

  bool Blocked(TMap& map, std::string_view key, TDateTime now);
  void Count(TMap& map, std::string_view key, int32_t limit, const char* what, TDateTime now);
  void Prune(TMap& map, TDateTime now);

  TSettings settings_;
  TMap byWorkstation_;
  TMap byLogin_;
};

}  // namespace qw
