#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace qw {

// One accepted connection of the web server. IdleTicks counts the watchdog's ticks since
// the last byte in or out; -1 once the watchdog has shut the connection. The connection's
// own thread does the I/O; the watchdog only counts and shuts it, and the server shuts it
// when it is the longest idle one and room is needed.
struct TSocket {
  using Clock = std::chrono::steady_clock;

  UniqueFd Handle;
  std::string RemoteAddress;  // dotted
  Clock::time_point ConnectedAt = Clock::now();
  std::atomic<int32_t> IdleTicks{0};
  // Since when the connection has waited for a request of which nothing has come yet
  // (Clock ticks); 0 while a request arrives or is answered. Set by its own thread.
  std::atomic<Clock::rep> IdleSince{ConnectedAt.time_since_epoch().count()};
  // Since when the request under way has been arriving (Clock ticks); 0 while the
  // connection waits for a request or its answer is made. Set by its own thread.
  std::atomic<Clock::rep> ArrivingSince{0};
  // Shut to make room for a new connection; set by the server under its registry lock.
  bool Evicted = false;
  // Requested by Shutdown: whatever waits for the connection's sake (its portal page)
  // gives up at once.
  std::stop_source Gone;

  // Blocking I/O on the connection; 0 when it failed or the peer closed.
  size_t Recv(char* buffer, size_t size);
  // Sends everything in pieces of at most 16 KiB, resetting IdleTicks after each piece;
  // the bytes sent.
  size_t WriteAll(std::string_view data);
  // Ends the connection in both directions and requests Gone.
  void Shutdown();
  // Ends the sending side and reads what the peer still sends, for at most the time or
  // the bytes given, so that an answer sent before the peer finished its request is not
  // lost to a reset.
  void DrainBeforeClose(std::chrono::milliseconds time, size_t bytes);

  // What the connection is doing: waiting for a request, receiving one, or answering it.
  void MarkIdle() {
    ArrivingSince = 0;
    IdleSince = Clock::now().time_since_epoch().count();
  }
  void MarkArriving() {
    if (ArrivingSince.load() == 0) ArrivingSince = Clock::now().time_since_epoch().count();
    IdleSince = 0;
  }
  void MarkServing() {
    IdleSince = 0;
    ArrivingSince = 0;
  }
};

}  // namespace qw
