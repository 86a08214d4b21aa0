#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommonQuaywise/RouterSetup.h"
#include "CommonQuaywise/ServerHelpers.h"

namespace qw {

// The customer a terms-of-use page is shown to before his login.
struct TTermsOfUseAccount {
  bool Accepted = false;  // he accepted the terms at an earlier login
  TTermsOfUseCustomer Customer;
};

// A location of the router set-up page's list.
struct TSetupLocation {
  int32_t Id = 0;
  std::string Name;
};

// What the portal's account pages read and change beside the sessions: the customers'
// rows, the groups' welcome messages, the locations and the consoles. Installed at start
// by the engine that owns the sessions; every call is made in the main thread, caller
// holds ServerLock.
class TPortalAccounts {
 public:
  virtual ~TPortalAccounts() = default;

  // The customer logging in from client: with a code, the ticket (UserType 1) of that
  // login; else the account whose login (letter case ignored) and password digest are
  // these. nullopt when there is none, which counts as a failed login of the client, or
  // while the client's logins are held back (the customer login's throttle).
  virtual std::optional<TTermsOfUseAccount> TermsOfUseAccount(const std::string& client,
                                                              const std::string& code,
                                                              const std::string& login,
                                                              const std::string& passwordMd5) = 0;
  // Whether the open session's password is this one (both trimmed, letter case ignored).
  virtual bool SessionPasswordIs(int32_t sessionIndex, const std::string& password) = 0;
  // The session's customer gets this password (trimmed and upper-cased, with its digest),
  // in the database and in the open session. False when the session is gone.
  virtual bool ChangePassword(int32_t sessionIndex, const std::string& password) = 0;
  // The HTML of the welcome message of the session's group; empty when it has none.
  virtual std::string GroupMessage(int32_t sessionIndex) = 0;

  // The locations in list order.
  virtual std::vector<TSetupLocation> SetupLocations() = 0;
  // The router set-up text of a location (empty with the reason when it cannot be made).
  virtual TRouterSetupScript RouterSetupText(int32_t idLocation) = 0;
  // Whether a management console with an operator logged in connects from this address.
  virtual bool IsConsoleAddress(const std::string& address) = 0;
};

}  // namespace qw
