#pragma once

#include "portal/PortalAccounts.h"

namespace qw {

class TConnectionManager;
class TLocationsManager;
class TSocketsManager;

// The account pages' side of the program: the database, the connection manager's
// sessions, the locations manager and the command server's consoles, each reached anew on
// every call (the stop sequence frees them after the web engine; a call without them finds
// nothing). Main thread, caller holds ServerLock.
class TAccountsPortal : public TPortalAccounts {
 public:
  // Given ones (tests); null: the program's.
  explicit TAccountsPortal(TConnectionManager* manager = nullptr,
                           TLocationsManager* locations = nullptr,
                           TSocketsManager* sockets = nullptr)
      : manager_(manager), locations_(locations), sockets_(sockets) {}

  std::optional<TTermsOfUseAccount> TermsOfUseAccount(const std::string& client,
                                                      const std::string& code,
                                                      const std::string& login,
                                                      const std::string& passwordMd5) override;
  bool SessionPasswordIs(int32_t sessionIndex, const std::string& password) override;
  bool ChangePassword(int32_t sessionIndex, const std::string& password) override;
  std::string GroupMessage(int32_t sessionIndex) override;
  std::vector<TSetupLocation> SetupLocations() override;
  TRouterSetupScript RouterSetupText(int32_t idLocation) override;
  bool IsConsoleAddress(const std::string& address) override;

 private:
  TConnectionManager* Manager() const;
  TLocationsManager* Locations() const;
  TSocketsManager* Sockets() const;

  TConnectionManager* manager_;
  TLocationsManager* locations_;
  TSocketsManager* sockets_;
};

}  // namespace qw
