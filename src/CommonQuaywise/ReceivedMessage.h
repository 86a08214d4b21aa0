#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "CommonQuaywise/EnStringList.h"

namespace qw {

class EventLoop;

// The port of the command protocol.
inline constexpr uint16_t kCommandPort = 9393;

// The time budget of one request of TReceivedMessage, in milliseconds: connecting, sending
// and the whole reply together.
extern std::atomic<int32_t> MessageTimeout;

// Text ids of the two failures a request can end in.
inline constexpr int kTextReplyIncomplete = 274;  // the reply started but did not complete
inline constexpr int kTextNoReply = 275;          // no connection, or nothing came back

// One synchronous request to a program of the suite: the constructor connects to host,
// sends the request as one frame, waits for the framed reply and leaves it in Values.
// It never raises: every failure ends in Values holding the single line "ErrorMsg=" + the
// text of kTextReplyIncomplete (part of a reply came) or kTextNoReply (anything else).
//
// The budget is MessageTimeout milliseconds from the start, measured on the program's tick
// counter (GetTickCount, an unsigned 32-bit difference, so its wrap-around neither ends nor
// stretches the wait). While it waits, the constructor runs the handlers of the calling
// thread's loop (the engine loop unless another is given): timers and other sockets of
// that thread run meanwhile, including a server on the same loop answering this very
// request, and callers must tolerate that re-entry. A connection that fails or closes ends
// the wait early.
class TReceivedMessage {
 public:
  struct TOptions {
    uint16_t Port = kCommandPort;
    // The loop to run while waiting; it must be the calling thread's. Null: EngineLoop().
    EventLoop* Loop = nullptr;
    // Gives the text of an id for the failure lines. Null: Translate.
    std::function<std::string(int id)> Text;
  };

  TReceivedMessage(std::string_view request, const std::string& host);
  TReceivedMessage(std::string_view request, const std::string& host, TOptions options);

  // The reply lines, or the one "ErrorMsg=" line.
  TEnStringList Values;

 private:
  enum class Outcome { kComplete, kIncomplete, kNoReply };
  Outcome Exchange(std::string_view request, const std::string& host, const TOptions& options);
};

}  // namespace qw
