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
// login from everywhere; keys are trimmed and taken without regard to case. A source that
// has passed a login (since the start, at most kMaxTrustedSources per login) is that
// customer's own.
// - A source that failed too often within the window is refused for LoginBlockSeconds,
//   except for the logins it has passed.
// - A login that failed too often from one source is refused there, for a block that
//   doubles each time the guessing goes on, up to LoginMaxBlockSeconds.
// - A login that failed too often from everywhere is held back the same growing way. By
//   default only at sources that have failed it and never passed it, so a source that has
//   not failed it is still checked. Tries whose source the one trying names himself (a
//   device behind an access server: a new MAC for every try costs nothing) are held back at
//   every source that is not the customer's own. The customer's own source is never held
//   back: the account is slowed down, never locked.
// - A try that does not prove where it came from (TTry::proven) counts towards that hold
//   only, never towards blocking a source that has passed the login.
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

  // What the caller knows of a try beyond its keys; the defaults are those of a peer on a
  // connection of its own (a workstation, a browser).
  struct TTry {
    // The source is a name the one trying chooses (the Calling-Station-Id an access server
    // passes on): a login held back from everywhere is held back at every such source that
    // is not the customer's own.
    bool chosenSource = false;
    // The try showed it came from where its source says (a RADIUS request that carried a
    // Message-Authenticator, which only holders of the shared secret can make).
    bool proven = true;
    // Stored data names the source as the customer's own device (it passed this login
    // before the start): never held back from everywhere.
    bool ownDevice = false;
  };

  // False while the source, the login at this source, or the login everywhere (for this
  // source, as above) is blocked.
  bool Allowed(std::string_view source, std::string_view login) const {
    return Allowed(source, login, TTry{});
  }
  bool Allowed(std::string_view source, std::string_view login, const TTry& how) const;
  // A failed login of these keys.
  void Failed(std::string_view source, std::string_view login) { Failed(source, login, TTry{}); }
  void Failed(std::string_view source, std::string_view login, const TTry& how);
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
