#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/Socket.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

sockaddr_in ToSockaddr(const TUdpEndpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = endpoint.Address;
  sa.sin_port = htons(endpoint.Port);
  return sa;
}

UniqueFd NewSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) ThrowSystemError("socket(udp)");
  return fd;
}

}  // namespace

std::string TUdpEndpoint::AddressText() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = Address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string TUdpEndpoint::Text() const {
  return AddressText() + ":" + std::to_string(Port);
}

TUdpEndpoint ResolveUdpEndpoint(const std::string& host, uint16_t port) {
  TUdpEndpoint endpoint;
  endpoint.Port = port;
  endpoint.Address = ResolveIPv4(host, port);
  return endpoint;
}

TUdpSocket TUdpSocket::Bind(const std::string& address, uint16_t port) {
  UniqueFd fd = NewSocket();
  int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  TUdpEndpoint local = ResolveUdpEndpoint(address, port);
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ThrowSystemError("bind(udp " + local.Text() + ")");
  }
  return TUdpSocket(std::move(fd));
}

TUdpSocket TUdpSocket::Open() {
  return TUdpSocket(NewSocket());
}

std::optional<TUdpSocket::TDatagram> TUdpSocket::Receive(void* buffer, size_t size) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_TRUNC makes the result the datagram's real size, so a long one is told apart.
  ssize_t n =
      ::recvfrom(fd_.Get(), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    // An ICMP error of an earlier send surfaces here; it is not this socket's failure.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
      return std::nullopt;
    }
    ThrowSystemError("recvfrom(udp port " + std::to_string(LocalPort()) + ")");
  }
  TDatagram d;
  d.Truncated = static_cast<size_t>(n) > size;
  d.Size = d.Truncated ? size : static_cast<size_t>(n);
  d.From.Address = from.sin_addr.s_addr;
  d.From.Port = ntohs(from.sin_port);
  return d;
}

std::optional<TUdpSocket::TDatagram> TUdpSocket::ReceiveWithin(void* buffer, size_t size,
                                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto d = Receive(buffer, size)) return d;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

bool TUdpSocket::SendTo(const TUdpEndpoint& to, std::string_view bytes) {
  sockaddr_in sa = ToSockaddr(to);
  ssize_t n = ::sendto(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ThrowSystemError("sendto(udp " + to.Text() + ")");
  }
  return true;
}

uint16_t TUdpSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace qw
