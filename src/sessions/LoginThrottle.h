#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "sessions/FailureThrottle.h"

namespace qw {

// Slows down the guessing of customers' passwords without letting strangers lock a
// customer out. Failed logins are counted per source (where the try came from: the peer's
// address, a workstation, an access server's device), per login from one source, and per
// login from everywhere; keys are trimmed and taken without regard to case.
// - A source that failed too often within the window is refused for LoginBlockSeconds.
// - A login that failed too often from one source is refused there, for a block that
//   doubles each time the guessing goes on, up to LoginMaxBlockSeconds.
// - A login that failed too often from everywhere is held back the same growing way, but
//   only at sources that have failed it (and never passed it): a source that has not
//   failed it, such as the customer's own device, is still checked, so the account is
//   slowed down, never locked.
// A refused try gets the text of a wrong password. In memory only, at most kMaxKeys keys
// of each kind (see TFailureThrottle); block starts are logged once per burst. Times on the
// program clock. Caller holds ServerLock.
class TLoginThrottle {
 public:
  struct TSettings {
    int32_t failuresPerWorkstation = 10;  // per source
    int32_t failuresPerLogin = 5;         // per login from one source, and from everywhere
    int32_t windowSeconds = 300;
    int32_t blockSeconds = 60;
    int32_t maxBlockSeconds = 900;  // the longest a login's block grows to
  };
  static constexpr size_t kMaxKeys = 20000;
  // Sources remembered per login as having passed it.
  static constexpr size_t kMaxTrustedSources = 4;

  TLoginThrottle();

  void SetSettings(const TSettings& settings);
  const TSettings& Settings() const { return settings_; }

  // False while the source, the login at this source, or (for a source that failed it)
  // the login everywhere is blocked.
  bool Allowed(std::string_view source, std::string_view login) const;
  // A failed login of these keys.
  void Failed(std::string_view source, std::string_view login);
  // A successful login clears the login's count at this source (not the source's own
  // count), and the source passes this login from now on even while strangers hold it back.
  void Succeeded(std::string_view source, std::string_view login);

 private:
  bool Trusted(const std::string& login, const std::string& source) const;
  void Trust(const std::string& login, const std::string& source);

  TSettings settings_;
  TFailureThrottle bySource_;
  TFailureThrottle byLoginAndSource_;
  TFailureThrottle byLogin_;
  // Filled only by logins that passed, so it holds real customers' logins only.
  std::unordered_map<std::string, std::vector<std::string>> passedFrom_;
  TLogBursts log_;
};

// The throttle's login key of a customer's account or ticket, the same wherever he logs in
// (workstation, portal, RADIUS).
std::string CustomerLoginKey(bool ticket, std::string_view login);

}  // namespace qw
