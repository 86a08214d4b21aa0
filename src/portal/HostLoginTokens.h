#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace qw {

// The token a LAN host's login form carries: 32 upper-case hexadecimal digits, renewed
// when empty or 5 minutes old, emptied by a successful login. Caller holds ServerLock.
class THostLoginTokens {
 public:
  static constexpr double kLifetimeDays = 5.0 / (24 * 60);
  // The host's token, renewed first when it is empty or too old.
  const std::string& Current(int32_t hostOctet, TDateTime now);
  bool Matches(int32_t hostOctet, std::string_view token) const;
  void Clear(int32_t hostOctet);

 private:
  struct TToken {
    std::string Text;
    TDateTime Created = 0;
  };
  std::array<TToken, 256> tokens_;
};

}  // namespace qw
