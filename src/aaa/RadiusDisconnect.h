#pragma once

#include <cstdint>
#include <string>

#include "sessions/RadiusDisconnectSender.h"

namespace qw {

class TLocationsManager;

// RFC 5176 §3: the access server listens for Disconnect-Requests on UDP 3799.
inline constexpr uint16_t kRadiusDisconnectPort = 3799;

// Sends a Disconnect-Request (code 40) for request to its Address, else to the current
// address of its location, signed with secret (request authenticator and
// Message-Authenticator), without waiting for an answer. False when no location has that
// NAS identifier; raises when there is no address to send to.
bool SendRadiusDisconnect(const TDisconnectRequest& request, const TLocationsManager& locations,
                          const std::string& secret, uint16_t port = kRadiusDisconnectPort);

}  // namespace qw
