#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sessions/RadiusDecisions.h"

namespace qw {

// Asks an outside RADIUS server whether login and password are accepted: an Access-Request
// (identifier 254, User-Name, User-Password hidden with secret, NAS-Identifier "16480",
// Message-Authenticator) sent to host:port and retransmitted after each try's timeout.
// True only when an Access-Accept that matches the request arrives. Blocks its caller:
// never call it holding ServerLock. Raises when the request cannot be built.
bool SendRadiusLoginRequestTo(const std::string& host, uint16_t port, const std::string& secret,
                              const std::string& login, const std::string& password, int tries = 3,
                              std::chrono::milliseconds perTry = std::chrono::milliseconds(2000));

// The outside login as the connection manager asks for it (SendRadiusLoginRequestTo with
// its default tries).
class TRadiusOutsideLogin : public TOutsideRadiusLogin {
 public:
  bool Accepts(const std::string& host, uint16_t port, const std::string& secret,
               const std::string& login, const std::string& password) override {
    return SendRadiusLoginRequestTo(host, port, secret, login, password);
  }
};

}  // namespace qw
