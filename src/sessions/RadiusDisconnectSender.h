#pragma once

#include <string>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

// What a RADIUS Disconnect-Request names: the location (by its NAS identifier), the
// session's user name as the access server knows it, and the device's address; and, where
// known, the access server's session id (so that only that session ends) and the address
// to send it to (empty: the location's current address).
struct TDisconnectRequest {
  std::string NASIdentifier;
  std::string UserName;
  std::string IP;
  std::string AcctSessionId;
  std::string Address;
};

// The Disconnect-Request of a session closed by the server, sent by the RADIUS subsystem;
// its engines put theirs in RadiusDisconnectSender at start.
class TRadiusDisconnectSender {
 public:
  virtual ~TRadiusDisconnectSender() = default;
  // Sends a Disconnect-Request (code 40) with the shared secret to the request's address,
  // else the current address of the location whose NAS identifier is given, on UDP 3799,
  // without waiting for an answer; the Framed-IP-Address goes with it where the location's
  // device needs it, the Acct-Session-Id when the request names one.
  // False when no location has that NAS identifier (nothing sent). May raise on failure.
  virtual bool SendDisconnect(const TDisconnectRequest& request) = 0;
};
extern THookSlot<TRadiusDisconnectSender> RadiusDisconnectSender;

}  // namespace qw
