#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qw {

// Client kinds of a TCP 9393 connection ("TipoClient").
enum TClientKind : int32_t {
  kClientUnannounced = 0,  // sibling servers and one-shot requesters: no hello
  kClientWorkstation = 1,
  kClientPrintMonitor = 2,
  kClientOther = 4,
  kClientConsole = 8,
};

// The longest host name (or MAC address text) a client may announce: a computer's name
// is at most 63 characters.
inline constexpr size_t kMaxClientHostName = 64;

// What the server knows of one connection. Owned by the command server; touched on the
// engine thread, by callers that hold ServerLock, only.
struct TSocketInfo {
  int32_t Kind = kClientUnannounced;  // from the hello (13) or the alive message (23)
  int32_t BoundID = 0;  // IDWorkstation for kind 1, IDManager for kind 8; 0 when unbound
  std::string HostName;
  // The operator whose login and password this connection passed (message 253); -1 none.
  int32_t IDOperator = -1;

  // Consoles get what is sent to consoles (notices, traces, relays) only once an operator
  // has logged in on them: the texts carry customers' data.
  bool IsServedConsole() const { return Kind == kClientConsole && IDOperator != -1; }
};

}  // namespace qw
