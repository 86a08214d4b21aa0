#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace qw {

// What the portal's pages read of an open session.
struct TPortalSession {
  int32_t UserId = 0;
  std::string Login;
  std::string FirstName;
  std::string LastName;
  int32_t NavigationMode = 0;  // 0 post-paid .. 5 free
  std::string HomePage;
  TDateTime LoginTime = 0;
  std::string ClientAddress;
  std::string AccessServerId;
  int32_t ConnectionKind = 1;  // 1 hotspot LAN, 3 remote location
  bool TicketUser = false;
  bool RechargeMode = false;
  bool MessagePopup = false;
  int32_t MessageWidth = 0;
  int32_t MessageHeight = 0;
  bool MessageFullScreen = false;
  std::string GatewayLogoutUrl;
  double RemainingCredit = 0;  // in the currency
  double RemainingTrafficKBytes = 0;
  TDateTime FlatPeriodEnd = 0;
  TDateTime RemainingTime = 0;  // days and fraction
  std::string WebStatusText;    // the time page's status line
};

// A login asked for through the portal's form.
struct TPortalLoginRequest {
  std::string Login;
  std::string Password;
  std::string Code;  // a prepaid code; when set, login and password are not used
  std::string MacAddress;
  std::string ClientAddress;
};

struct TPortalLoginResult {
  int32_t SessionIndex = -1;  // -1: refused
  std::string ErrorMsg;
};

// The session side of the portal: the connection manager's sessions, addressed by index,
// and the remote locations their access servers belong to. Installed at start by the
// engine that owns the sessions; every call is made in the main thread, caller holds
// ServerLock.
class TPortalSessions {
 public:
  virtual ~TPortalSessions() = default;
  virtual int32_t IndexOfHostOctet(int32_t octet) = 0;
  virtual int32_t IndexOfLogin(const std::string& login) = 0;
  virtual int32_t IndexOfUser(int32_t userId) = 0;
  virtual std::optional<TPortalSession> Session(int32_t index) = 0;
  // Opens a hotspot session (not in recharge mode).
  virtual TPortalLoginResult Login(const TPortalLoginRequest& request) = 0;
  // Closes the session (DoLogout; with remove as that says), releases its workstation and
  // frees the session object. Returns the text shown after a logout, in the language
  // (lines separated by "\n"); nullopt when the session could not be closed (it stays
  // open).
  virtual std::optional<std::string> Logout(int32_t index, bool remove, int32_t language) = 0;

  // The kind of router of the remote location whose access server (NAS) has this
  // identifier; -1 when no known location has it.
  virtual int32_t LocationRouterType(const std::string& accessServerId) = 0;
  // The address that location's customers reach this server by; nullopt while the
  // locations are not known.
  virtual std::optional<std::string> LocationServerAddress(const std::string& accessServerId) = 0;

  // The login and password digest (as the form sends it) that log the device with this MAC in by
  // itself: its customer's group allows it and the device is not refused the automatic login.
  // nullopt otherwise.
  struct TAutoLogin {
    std::string Login;
    std::string Password;
  };
  virtual std::optional<TAutoLogin> AutoLoginValues(const std::string& mac) = 0;
  // The device asked for the automatic login: the next form is not filled for it again
  // until its customer logs in.
  virtual void DisableAutoLogin(const std::string& mac) = 0;

  // The remote location of an outside access gateway: its NAS identifier's (case ignored),
  // or the first location when the identifier is empty; nullopt when there is none.
  struct TGatewayLocation {
    bool Enabled = false;
    int32_t DeviceType = 0;  // the kind of router; 2 posts the login form itself
    std::string NasId;
    // The router's own addresses: its host name when that is an address, the address the
    // name had at the last load, or the one the LAN router was last seen from.
    std::vector<std::string> RouterAddresses;
  };
  virtual std::optional<TGatewayLocation> GatewayLocation(const std::string& nasId) {
    (void)nasId;
    return std::nullopt;
  }

  // A password typed at client that the portal turned into an answer it cannot judge (the
  // CHAP response an outside gateway checks): counted as a failed login of the client and
  // the login at the customer login's throttle, so that guesses stay bounded. False, with
  // nothing counted, while the throttle holds them back.
  virtual bool CountLoginTry(const std::string& client, const std::string& login, bool ticket) = 0;
  // An outside gateway logged the login in for client: as a right password there.
  virtual void LoginPassed(const std::string& client, const std::string& login, bool ticket) = 0;
};

}  // namespace qw
