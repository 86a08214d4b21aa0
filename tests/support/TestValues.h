#pragma once

#include <string>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Money.h"
#include "platform/DateTime.h"

namespace qw::test {

// Money written as the tests think of it.
inline Money M(double amount) {
  return Money::FromDouble(amount);
}

// A local time of day, to the second.
inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

// A field of a message's reply ("Name=value" lines).
inline std::string ValueOf(const std::string& reply, const std::string& name) {
  return TEnStringList(reply).Values(name);
}

// The command server's answer to a message it refuses.
inline const std::string kRefused = "ErrorMsg=Error in command executing !";

}  // namespace qw::test
