#pragma once

#include "portal/PortalSessions.h"

namespace qw {

class TConnectionManager;

// The portal's sessions: the program's connection manager, reached anew on every call (the
// stop sequence frees it after the web engine, and a call without it finds no session).
// A portal login is the customer login of a hotspot device (connection kind 1) with the
// same checks, in the same order, as at a workstation; failed logins are counted by the
// manager's throttle under the client's address and the login, as there. Main thread,
// under ServerLock.
class TConnectionManagerPortal : public TPortalSessions {
 public:
  // manager: a given manager (tests); null: the program's ConnectionManager.
  explicit TConnectionManagerPortal(TConnectionManager* manager = nullptr) : manager_(manager) {}

  int32_t IndexOfHostOctet(int32_t octet) override;
  int32_t IndexOfLogin(const std::string& login) override;
  int32_t IndexOfUser(int32_t userId) override;
  std::optional<TPortalSession> Session(int32_t index) override;
  TPortalLoginResult Login(const TPortalLoginRequest& request) override;
  std::optional<std::string> Logout(int32_t index, bool remove, int32_t language) override;

 private:
  TConnectionManager* Manager() const;

  TConnectionManager* manager_;
};

}  // namespace qw
