#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace qw {

// One accepted connection of the web server. IdleTicks counts the watchdog's ticks since
// the last byte in or out; -1 once the watchdog has shut the connection. The connection's
// own thread does the I/O; the watchdog only counts and shuts it.
struct TSocket {
  UniqueFd Handle;
  std::string RemoteAddress;  // dotted
  std::atomic<int32_t> IdleTicks{0};

  // Blocking I/O on the connection; 0 when it failed or the peer closed.
  size_t Recv(char* buffer, size_t size);
  // Sends everything in pieces of at most 16 KiB, resetting IdleTicks after each piece;
  // the bytes sent.
  size_t WriteAll(std::string_view data);
  void Shutdown();
};

}  // namespace qw
