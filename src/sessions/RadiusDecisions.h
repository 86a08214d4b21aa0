#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

class TConnectionManager;
class TConnectedUser;
struct TRadiusServerPair;

// The RADIUS subsystem's side of the decisions; its engines put these in at start.
//
// The connection manager's two RADIUS servers, built for each new manager by the engine
// start (both off until switched on).
class TRadiusServersMaker {
 public:
  virtual ~TRadiusServersMaker() = default;
  virtual TRadiusServerPair MakeRadiusServers(TConnectionManager& manager) = 0;
};
extern THookSlot<TRadiusServersMaker> RadiusServersMaker;

// Asks the outside RADIUS server whether a login and clear password are accepted; blocks
// for the answer, with retries, so never called holding ServerLock.
class TOutsideRadiusLogin {
 public:
  virtual ~TOutsideRadiusLogin() = default;
  virtual bool Accepts(const std::string& host, uint16_t port, const std::string& secret,
                       const std::string& login, const std::string& password) = 0;
};
extern THookSlot<TOutsideRadiusLogin> OutsideRadiusLogin;

// What the decisions read of a RADIUS request, already decoded by the server that received
// it (the packet codec lives with the RADIUS stack; this side knows no bytes). Absent
// attributes are empty optionals.
struct TRadiusRequestData {
  uint8_t Code = 0;    // 1 Access-Request, 4 Accounting-Request
  std::string Sender;  // the address the request came from
  std::optional<std::string> UserName;
  std::optional<std::string> AcctSessionId;
  std::optional<std::string> NASIdentifier;
  std::optional<std::string> CallingStationId;
  std::optional<std::string> FramedIPAddress;  // dotted text of the four bytes
  std::optional<std::string> WISPrLogoffURL;
  std::optional<uint32_t> AcctStatusType;
  std::optional<uint32_t> AcctInputOctets;
  std::optional<uint32_t> AcctOutputOctets;
  std::optional<uint32_t> AcctInputGigawords;
  std::optional<uint32_t> AcctOutputGigawords;

  // How the request proves its password. kNone: neither User-Password nor CHAP-Password;
  // kUnreadable: the attribute is there but cannot be read (bad length, no secret).
  enum class TProof { kNone, kPAP, kCHAP, kUnreadable };
  TProof Proof = TProof::kNone;
  // True when the request's password (PAP, case ignored) or CHAP response matches expected.
  // Sends nothing: the decision answers once.
  std::function<bool(const std::string& expected)> PasswordMatches;
};

// The one answer to a request, encoded by the server that received it. Numbers that are
// unset are not sent.
struct TRadiusAnswer {
  enum class TKind { kNone, kAccessAccept, kAccessReject, kAccountingResponse };
  TKind Kind = TKind::kNone;
  // Access-Reject: the text as the reject carries it (the server URL-encodes it and cuts it
  // to 253 bytes). Access-Accept: the text as it stands.
  std::string ReplyMessage;
  std::string WISPrRedirectionURL;  // already a URL, at most 247 bytes (a vendor attribute)
  std::optional<uint32_t> SessionTimeout;
  std::optional<uint32_t> IdleTimeout;
  std::optional<uint32_t> AcctInterimInterval;
  std::optional<uint32_t> WISPrBandwidthMaxUp;
  std::optional<uint32_t> WISPrBandwidthMaxDown;
  std::optional<uint32_t> ChilliSpotMaxTotalOctets;
  std::optional<uint32_t> MikrotikTotalLimit;
  std::optional<uint32_t> MikrotikTotalLimitGigawords;
};

// The access and accounting decisions of the connection manager's two RADIUS servers.
// Each call takes ServerLock for its whole length and releases it on every path. Requests
// that cannot be decided (missing keys, unknown session for Start and Interim-Update,
// exceptions) get no answer, so that the access server retries or gives up by its rules.
//
// An accounting request acts only on a remote-location session (kind 3) opened for the
// same location: its NAS-Identifier and Acct-Session-Id must be the session's, never just
// any session with that login.
class TRadiusDecisions {
 public:
  explicit TRadiusDecisions(TConnectionManager& manager) : manager_(manager) {}

  TRadiusAnswer Authenticate(const TRadiusRequestData& request);
  TRadiusAnswer Account(const TRadiusRequestData& request);

  // "http://" + address + "/LoginOK.htm?Username=" + the login URL-encoded, cut at a whole
  // escape so that the URL fits one vendor attribute (247 bytes).
  static std::string RedirectionURL(const std::string& serverAddress, const std::string& login);
  // The Access-Accept's limits of a session opened at a location of that device type.
  static void AddAcceptLimits(const TConnectedUser& session, int32_t deviceType,
                              TRadiusAnswer& answer);
  // The bandwidth limits of the customer's group (WISPr, bits per second: the group's band
  // x 8192, at most 2^32 - 1).
  static void AddGroupBands(int32_t idGroup, TRadiusAnswer& answer);

 private:
  TRadiusAnswer AuthenticateLocked(const TRadiusRequestData& request, std::string& userQuery);
  TRadiusAnswer AccountLocked(const TRadiusRequestData& request);
  int SessionOfRequest(const TRadiusRequestData& request, const std::string& login) const;
  static void UpdateTraffic(TConnectedUser& session, const TRadiusRequestData& request);

  TConnectionManager& manager_;
};

// The default address of the access gateway's logoff page (setting
// RadiusDefaultLogoffAddress), used when an Access-Request carries no WISPr-Logoff-URL.
std::string DefaultLogoffURL();

// text URL-encoded (blanks as "%20") and cut to at most max bytes at a whole escape: what
// fits in an attribute.
std::string URLEncodedWithin(std::string_view text, size_t max);

}  // namespace qw
