#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace qw {

// A non-blocking IPv4 TCP socket (listening or connected), closed on destruction.
// Every socket is made with SOCK_NONBLOCK and SOCK_CLOEXEC; sends use MSG_NOSIGNAL so a
// peer that went away gives EPIPE instead of killing the process.
//
// Failed calls raise std::system_error whose what() names the call and the address, as
// "bind(0.0.0.0:9393): Address already in use". Not an error: a call that would block
// (reported in the result), a peer that closes its side (Closed in the result).
//
// A socket is used by one thread at a time; watching it is the caller's business
// (EventLoop::FdWatch on Fd(), ended before the socket closes).
class TTcpSocket {
 public:
  struct TIoResult {
    size_t Bytes = 0;         // bytes moved by the call
    bool WouldBlock = false;  // the call stopped because it would have blocked
    bool Closed = false;      // recv: the peer closed its side (end of stream)
  };

  TTcpSocket() = default;
  TTcpSocket(TTcpSocket&&) noexcept = default;
  TTcpSocket& operator=(TTcpSocket&&) noexcept = default;

  // A listening socket bound to address (dotted text; "0.0.0.0" for every adapter) and
  // port, with SO_REUSEADDR so a restart does not wait for old connections to time out.
  // Port 0 takes a free port; LocalPort() tells which.
  static TTcpSocket Listen(const std::string& address, uint16_t port, int backlog = 128);

  // Starts a connection to host (dotted text, or a name resolved here, blocking, to its
  // first IPv4 address) and port. Returns at once: the socket becomes writable when the
  // attempt ends, and CompleteConnect() then tells how it ended. A connection that the
  // kernel completes at once (loopback) is already connected.
  static TTcpSocket Connect(const std::string& host, uint16_t port);
  // Raises the error of a connection attempt that failed; returns when it succeeded.
  // Call it once the socket is writable.
  void CompleteConnect();

  // Takes one waiting connection, or nothing when none is waiting (or it was aborted
  // before being taken).
  std::optional<TTcpSocket> Accept();
  // As Accept, but running out of file descriptors (EMFILE, ENFILE) is a result, not an
  // exception: a server under that pressure needs nothing more to tell it.
  struct TAccepted;
  TAccepted AcceptOrReport();

  // Writes as much of data as the socket takes now.
  TIoResult Send(std::string_view data);
  // Reads at most size bytes into buffer.
  TIoResult Recv(char* buffer, size_t size);
  // Appends to out everything that can be read now, up to limit bytes in all.
  TIoResult ReadAvailable(std::string& out, size_t limit = SIZE_MAX);

  // Shuts the sending side (the peer reads end of stream after the queued bytes).
  void ShutdownSend();
  void Close() { fd_.Reset(); }

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  uint16_t LocalPort() const;
  // The other end, as dotted text and port (for a listening socket: its own address).
  const std::string& PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }
  // "address:port" of the other end, as used in error texts.
  std::string PeerText() const;

 private:
  TTcpSocket(UniqueFd fd, std::string address, uint16_t port);

  UniqueFd fd_;
  std::string peerAddress_;
  uint16_t peerPort_ = 0;
};

struct TTcpSocket::TAccepted {
  std::optional<TTcpSocket> Socket;
  bool OutOfDescriptors = false;
};

// host as dotted text, or a name resolved (blocking) to its first IPv4 address, in network
// byte order; for TCP and UDP alike. A name that does not resolve raises std::system_error
// (EHOSTUNREACH) naming "getaddrinfo(<host>:<port>)".
uint32_t ResolveIPv4(const std::string& host, uint16_t port);

}  // namespace qw
