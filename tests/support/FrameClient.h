#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "CommonQuaywise/MessageFrame.h"

namespace qw::test {

// A peer of TCP 9393 as the suite's programs are: it sends framed name=value bodies and
// reads framed replies. Blocking, with bounded waits; for tests and benchmarks.
class FrameClient {
 public:
  FrameClient() = default;
  FrameClient(FrameClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), closed_(o.closed_) {}
  FrameClient& operator=(FrameClient&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      buffer_ = std::move(o.buffer_);
      closed_ = o.closed_;
    }
    return *this;
  }
  ~FrameClient() { Close(); }

  // Connects to host:port, from the local address source when one is given (another
  // loopback address stands for another peer); throws when that fails.
  static FrameClient Connect(uint16_t port, const char* host = "127.0.0.1",
                             const char* source = nullptr) {
    FrameClient c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(c.fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind to " + std::string(source) +
                                 " failed: " + std::string(strerror(errno)));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed: " + std::string(strerror(errno)));
    return c;
  }
  // Tries to connect until it works or timeout passes.
  static std::optional<FrameClient> ConnectWithin(uint16_t port,
                                                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      try {
        return Connect(port);
      } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(20000);
      }
    }
  }

  // Takes over a connected socket (one a test accepted as a server would).
  static FrameClient Adopt(int fd) {
    FrameClient c;
    c.fd_ = fd;
    return c;
  }

  bool Valid() const { return fd_ >= 0; }
  // The client's own port, as the server sees it.
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One frame around body.
  void Send(std::string_view body) { SendRaw(FrameMessage(body)); }
  // Bytes as they are: garbage, halves of frames, several frames at once.
  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("send failed: " + std::string(strerror(errno)));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // A connection from the local address source to the server on loopback.
  static FrameClient ConnectFrom(uint16_t port, const std::string& source) {
    return Connect(port, "127.0.0.1", source.c_str());
  }

  // The next frame's body, or nothing when none arrived within timeout (or the server
  // closed the connection).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto body = TakeFrame()) return body;
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Sends a request and waits for its reply; throws when none comes.
  std::string Request(std::string_view body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Send(body);
    auto reply = Receive(timeout);
    if (!reply) throw std::runtime_error("no reply to: " + std::string(body));
    return *reply;
  }

  // True when the server closed the connection within timeout (data meanwhile is kept).
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return closed_;
  }

 private:
  std::optional<std::string> TakeFrame() {
    TFrameHeader h = ParseFrameHeader(buffer_);
    if (h.Result == TFrameHeader::kMalformed)
      throw std::runtime_error(std::string("bad frame from the server: ") + h.Reason);
    if (h.Result != TFrameHeader::kComplete || buffer_.size() < h.HeaderSize + h.Length)
      return std::nullopt;
    std::string body = buffer_.substr(h.HeaderSize, h.Length);
    buffer_.erase(0, h.HeaderSize + h.Length);
    return body;
  }

  // Reads what arrives before deadline; false on time-out or end of stream.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace qw::test
