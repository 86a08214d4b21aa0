#include "platform/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/SystemError.h"

namespace qw {

namespace {

std::string Endpoint(const std::string& address, uint16_t port) {
  return address + ":" + std::to_string(port);
}

std::string DottedText(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

sockaddr_in SocketAddress(in_addr addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  return sa;
}

UniqueFd NewStreamSocket(const std::string& forCall) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) ThrowSystemError("socket(" + forCall + ")");
  return fd;
}

}  // namespace

uint32_t ResolveIPv4(const std::string& host, uint16_t port) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw std::system_error(EHOSTUNREACH, std::generic_category(),
                            "getaddrinfo(" + Endpoint(host, port) + "): " +
                                (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return addr.s_addr;
}

TTcpSocket::TTcpSocket(UniqueFd fd, std::string address, uint16_t port)
    : fd_(std::move(fd)), peerAddress_(std::move(address)), peerPort_(port) {}

TTcpSocket TTcpSocket::Listen(const std::string& address, uint16_t port, int backlog) {
  const std::string where = Endpoint(address, port);
  in_addr addr{};
  if (::inet_pton(AF_INET, address.c_str(), &addr) != 1)
    ThrowSystemError("bind(" + where + ")", EINVAL);
  UniqueFd fd = NewStreamSocket(where);
  int on = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    ThrowSystemError("setsockopt(SO_REUSEADDR, " + where + ")");
  sockaddr_in sa = SocketAddress(addr, port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    ThrowSystemError("bind(" + where + ")");
  if (::listen(fd.Get(), backlog) < 0) ThrowSystemError("listen(" + where + ")");
  return TTcpSocket(std::move(fd), address, port);
}

TTcpSocket TTcpSocket::Connect(const std::string& host, uint16_t port) {
  in_addr addr{};
  addr.s_addr = ResolveIPv4(host, port);
  std::string dotted = DottedText(addr);
  const std::string where = Endpoint(dotted, port);
  UniqueFd fd = NewStreamSocket(where);
  sockaddr_in sa = SocketAddress(addr, port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS)
    ThrowSystemError("connect(" + where + ")");
  return TTcpSocket(std::move(fd), std::move(dotted), port);
}

void TTcpSocket::CompleteConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    ThrowSystemError("getsockopt(SO_ERROR, " + PeerText() + ")");
  if (err != 0) ThrowSystemError("connect(" + PeerText() + ")", err);
}

std::optional<TTcpSocket> TTcpSocket::Accept() {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd =
      ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection reset before we took it, or a signal: nothing to take this time.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
        errno == EPROTO)
      return std::nullopt;
    ThrowSystemError("accept(" + PeerText() + ")");
  }
  return TTcpSocket(UniqueFd(fd), DottedText(sa.sin_addr), ntohs(sa.sin_port));
}

TTcpSocket::TAccepted TTcpSocket::AcceptOrReport() {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd =
      ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0)
    return {TTcpSocket(UniqueFd(fd), DottedText(sa.sin_addr), ntohs(sa.sin_port)), false};
  if (errno == EMFILE || errno == ENFILE) return {std::nullopt, true};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
      errno == EPROTO)
    return {};
  ThrowSystemError("accept(" + PeerText() + ")");
}

TTcpSocket::TIoResult TTcpSocket::Send(std::string_view data) {
  TIoResult r;
  while (r.Bytes < data.size()) {
    ssize_t n = ::send(fd_.Get(), data.data() + r.Bytes, data.size() - r.Bytes, MSG_NOSIGNAL);
    if (n >= 0) {
      r.Bytes += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.WouldBlock = true;
      break;
    }
    ThrowSystemError("send(" + PeerText() + ")");
  }
  return r;
}

TTcpSocket::TIoResult TTcpSocket::Recv(char* buffer, size_t size) {
  TIoResult r;
  for (;;) {
    ssize_t n = ::recv(fd_.Get(), buffer, size, 0);
    if (n > 0) {
      r.Bytes = static_cast<size_t>(n);
    } else if (n == 0) {
      r.Closed = size > 0;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.WouldBlock = true;
    } else {
      ThrowSystemError("recv(" + PeerText() + ")");
    }
    return r;
  }
}

TTcpSocket::TIoResult TTcpSocket::ReadAvailable(std::string& out, size_t limit) {
  TIoResult total;
  char buffer[16384];
  while (total.Bytes < limit) {
    TIoResult r = Recv(buffer, std::min(sizeof buffer, limit - total.Bytes));
    out.append(buffer, r.Bytes);
    total.Bytes += r.Bytes;
    if (r.WouldBlock || r.Closed) {
      total.WouldBlock = r.WouldBlock;
      total.Closed = r.Closed;
      break;
    }
  }
  return total;
}

void TTcpSocket::ShutdownSend() {
  if (::shutdown(fd_.Get(), SHUT_WR) < 0 && errno != ENOTCONN)
    ThrowSystemError("shutdown(" + PeerText() + ")");
}

uint16_t TTcpSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    ThrowSystemError("getsockname(" + PeerText() + ")");
  return ntohs(sa.sin_port);
}

std::string TTcpSocket::PeerText() const {
  return Endpoint(peerAddress_, peerPort_);
}

}  // namespace qw
