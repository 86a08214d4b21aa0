#pragma once

#include <string>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

// What a RADIUS Disconnect-Request names: the location (by its NAS identifier), the
// session's user name as the access server knows it, and the device's address.
struct TDisconnectRequest {
  std::string NASIdentifier;
  std::string UserName;
  std::string IP;
};

// The Disconnect-Request of a session closed by the server, sent by the RADIUS subsystem;
// its engines put theirs in RadiusDisconnectSender at start.
class TRadiusDisconnectSender {
 public:
  virtual ~TRadiusDisconnectSender() = default;
  // Sends a Disconnect-Request (code 40) with the shared secret to the current address of
  // the location whose NAS identifier is given, on UDP 3799, without waiting for an
  // answer; the Framed-IP-Address goes with it where the location's device needs it.
  // False when no location has that NAS identifier (nothing sent). May raise on failure.
  virtual bool SendDisconnect(const TDisconnectRequest& request) = 0;
};
extern THookSlot<TRadiusDisconnectSender> RadiusDisconnectSender;

}  // namespace qw
