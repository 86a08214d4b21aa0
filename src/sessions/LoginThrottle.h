#pragma once

#include <cstdint>
#include <string_view>

#include "sessions/FailureThrottle.h"

namespace qw {

// Slows down the guessing of customers' passwords: failed logins are counted per
// workstation (the device's address or name) and per login, each key trimmed and without
// regard to case; a key that failed too often within the window is refused for a while,
// with the same text as a wrong password. In memory only, at most kMaxKeys keys of each
// kind (see TFailureThrottle). One line is logged when a key becomes blocked, not one per
// attempt. Times on the program clock. Caller holds ServerLock.
class TLoginThrottle {
 public:
  struct TSettings {
    int32_t failuresPerWorkstation = 10;
    int32_t failuresPerLogin = 5;
    int32_t windowSeconds = 300;
    int32_t blockSeconds = 60;
  };
  static constexpr size_t kMaxKeys = 20000;

  TLoginThrottle();

  void SetSettings(const TSettings& settings);
  const TSettings& Settings() const { return settings_; }

  // False while either key is blocked.
  bool Allowed(std::string_view workstation, std::string_view login) const;
  // A failed login of these keys.
  void Failed(std::string_view workstation, std::string_view login);
  // A successful login clears the login's count (not the workstation's).
  void Succeeded(std::string_view login);

 private:
  void Count(TFailureThrottle& keys, std::string_view key, const char* what,
             TFailureThrottle::TTime now);

  TSettings settings_;
  TFailureThrottle byWorkstation_;
  TFailureThrottle byLogin_;
};

}  // namespace qw
