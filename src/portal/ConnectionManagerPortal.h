#pragma once

#include "portal/PortalSessions.h"

namespace qw {

class TConnectionManager;
class TLocationsManager;

// The portal's sessions: the program's connection manager and locations manager, reached
// anew on every call (the stop sequence frees them after the web engine, and a call
// without them finds no session and no location).
// A portal login is the customer login of a hotspot device (connection kind 1) with the
// same checks, in the same order, as at a workstation; failed logins are counted by the
// manager's throttle under the client's address and the login, as there. Main thread,
// caller holds ServerLock.
class TConnectionManagerPortal : public TPortalSessions {
 public:
  // manager, locations: given ones (tests); null: the program's ConnectionManager and
  // LocationsManager.
  explicit TConnectionManagerPortal(TConnectionManager* manager = nullptr,
                                    TLocationsManager* locations = nullptr)
      : manager_(manager), locations_(locations) {}

  int32_t IndexOfHostOctet(int32_t octet) override;
  int32_t IndexOfLogin(const std::string& login) override;
  int32_t IndexOfUser(int32_t userId) override;
  std::optional<TPortalSession> Session(int32_t index) override;
  TPortalLoginResult Login(const TPortalLoginRequest& request) override;
  std::optional<std::string> Logout(int32_t index, bool remove, int32_t language) override;
  int32_t LocationRouterType(const std::string& accessServerId) override;
  std::optional<std::string> LocationServerAddress(const std::string& accessServerId) override;
  std::optional<TAutoLogin> AutoLoginValues(const std::string& mac) override;
  void DisableAutoLogin(const std::string& mac) override;
  std::optional<TGatewayLocation> GatewayLocation(const std::string& nasId) override;
  bool CountLoginTry(const std::string& client, const std::string& login, bool ticket) override;
  void LoginPassed(const std::string& client, const std::string& login, bool ticket) override;

 private:
  TConnectionManager* Manager() const;
  TLocationsManager* Locations() const;

  TConnectionManager* manager_;
  TLocationsManager* locations_;
};

}  // namespace qw
