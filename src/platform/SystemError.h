#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace qw {

// Raised for a failed OS call; what() reads "call: reason", e.g.
// "bind(0.0.0.0:9393): Address already in use".
[[noreturn]] inline void ThrowSystemError(const std::string& call, int err = errno) {
  throw std::system_error(err, std::generic_category(), call);
}

}  // namespace qw
