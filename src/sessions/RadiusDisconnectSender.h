#pragma once

#include <functional>
#include <string>

namespace qw {

// What a RADIUS Disconnect-Request names: the location (by its NAS identifier), the
// session's user name as the access server knows it, and the device's address.
struct TDisconnectRequest {
  std::string NASIdentifier;
  std::string UserName;
  std::string IP;
};

// Sends a Disconnect-Request (code 40) with the shared secret to the current address of
// the location whose NAS identifier is given, on UDP 3799, without waiting for an answer;
// the Framed-IP-Address goes with it where the location's device needs it. False when no
// location has that NAS identifier (nothing sent). May raise on failure. Registered by
// the RADIUS stack at start; nullptr removes it.
using TDisconnectSender = std::function<bool(const TDisconnectRequest&)>;
void SetRadiusDisconnectSender(TDisconnectSender sender);
// The registered sender; empty when none is.
TDisconnectSender RadiusDisconnectSender();

}  // namespace qw
