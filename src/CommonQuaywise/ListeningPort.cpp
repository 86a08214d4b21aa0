#include "CommonQuaywise/ListeningPort.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/AsciiText.h"

namespace qw {

uint16_t ListeningPort(uint16_t standard) {
  const char* offsetText = std::getenv(kTestPortOffsetVariable);
  if (standard == 0 || !offsetText || !*offsetText) return standard;
  std::optional<int32_t> offset = ascii::ParseInt32(offsetText);
  const int64_t port = offset ? int64_t{standard} + *offset : 0;
  if (port < 1 || port > 65535)
    throw std::runtime_error(std::string(kTestPortOffsetVariable) + "=" + offsetText +
                             " does not give a port for " + std::to_string(standard));
  return static_cast<uint16_t>(port);
}

}  // namespace qw
