#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace qw {

// An IPv4 endpoint: address in network order and port in host order.
struct TUdpEndpoint {
  uint32_t Address = 0;  // network order
  uint16_t Port = 0;

  std::string AddressText() const;
  // "address:port", as used in log and error texts.
  std::string Text() const;
  bool operator==(const TUdpEndpoint&) const = default;
};

// Resolves dotted text (or a host name, blocking, to its first IPv4 address).
// Raises std::system_error naming the host when it cannot be resolved.
TUdpEndpoint ResolveUdpEndpoint(const std::string& host, uint16_t port);

// A non-blocking IPv4 UDP socket, closed on destruction (SOCK_CLOEXEC). Failed calls raise
// std::system_error naming the call and the endpoint; a receive or send that would block
// is not an error. Used by one thread at a time; watching its fd is the caller's business.
class TUdpSocket {
 public:
  struct TDatagram {
    size_t Size = 0;         // bytes of the datagram copied into the caller's buffer
    bool Truncated = false;  // the datagram was longer than the buffer
    TUdpEndpoint From;
  };

  TUdpSocket() = default;

  // Bound to address ("0.0.0.0" for every adapter) and port (0: any free port).
  static TUdpSocket Bind(const std::string& address, uint16_t port);
  // Unbound; the kernel picks a local port at the first send.
  static TUdpSocket Open();

  // One datagram into buffer, or nothing when none is waiting.
  std::optional<TDatagram> Receive(void* buffer, size_t size);
  // Waits up to timeout for one datagram (the socket stays non-blocking).
  std::optional<TDatagram> ReceiveWithin(void* buffer, size_t size,
                                         std::chrono::milliseconds timeout);
  // Sends one datagram; false when the kernel would block (the datagram is dropped, as
  // UDP allows).
  bool SendTo(const TUdpEndpoint& to, std::string_view bytes);

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  uint16_t LocalPort() const;

 private:
  explicit TUdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qw
