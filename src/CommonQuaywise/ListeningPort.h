#pragma once

#include <cstdint>

namespace qw {

// The environment variable that moves every fixed port this server listens on by the same
// amount, so that tests can run several servers on one machine at once. For tests only:
// a shop's server never sets it. It is read here and nowhere else.
inline constexpr const char* kTestPortOffsetVariable = "QW_TEST_PORT_OFFSET";

// The port to listen on for a fixed port (9393, ...): the same unless the test offset is
// set. 0 (any free port) stays 0. An offset that is not a whole number, or that moves the
// port outside 1..65535, raises std::runtime_error naming the variable.
uint16_t ListeningPort(uint16_t standard);

}  // namespace qw
