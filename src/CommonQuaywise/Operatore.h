#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace qw {

// One operation code that an operators group may perform.
struct TCodiceOperazione {
  int32_t OperationCode = 0;
};

// A desk operator: one row of Operators with the operation codes of the operator's group.
// Plain data, owned by the operators manager; Password is held in clear.
class TOperatore {
 public:
  // The operator with this id may do everything, whatever the codes say.
  static constexpr int32_t kAllRightsOperator = 1;

  std::string Login;
  std::string Password;
  std::string Name;
  std::string LastName;
  std::string EMail;
  int32_t IDOperator = 0;
  int32_t IDOperatorsGroup = 0;
  TDateTime LastChangePassword = 0;
  std::vector<TCodiceOperazione> Operations;

  // The server has no desk to show a refusal on; callers that must tell the operator
  // answer the console themselves.
  bool HasRight(int32_t operationCode) const;
};

// Operation codes run from 1 to this.
inline constexpr int32_t kLastOperationCode = 112;
// The rights the second operators group gets when the rights table is first filled (every
// other group gets every code).
std::span<const int32_t> DefaultRightsOfGroup2();

// The reversible scramble of stored operator passwords: each byte plus the key byte of
// its position (the key repeats), modulo 256, as two upper-case hexadecimal digits.
// Every byte value round-trips. Unscrambling ignores an odd last character and reads a
// pair that is not hexadecimal as far as it is (the digits before the first bad one).
// The key must not be empty; an empty key is replaced by the default key.
std::string ScrambleString(std::string_view text, std::string_view key);
std::string UnscrambleString(std::string_view text, std::string_view key);

// The key the stored passwords were scrambled with when no setting says otherwise. Stored
// passwords depend on it: change it only together with every stored password.
inline constexpr std::string_view kDefaultOperatorPasswordKey = "T9w#Lq4!zK7m@Rv2$Xp8&Nb5*Hj3";

// The key of the stored operator passwords: ServerConfig's PasswordScrambleKey, the
// default key when it is empty or there is no configuration yet.
std::string OperatorPasswordKey();

}  // namespace qw
