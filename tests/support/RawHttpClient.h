#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace qw::test {

// One HTTP response as it came off the wire.
struct RawHttpResponse {
  int Status = 0;
  std::string Head;  // status line and header lines, without the final empty line
  std::string Body;
  std::string Header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    size_t at = Head.find(key);
    if (at == std::string::npos) return {};
    size_t end = Head.find("\r\n", at + key.size());
    return Head.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
  }
};

// A blocking TCP client on loopback that writes raw bytes and reads responses whole, for
// what curl will not send (pipelining, malformed lines, trickled bytes).
class RawHttpClient {
 public:
  RawHttpClient(uint16_t port, const std::string& from = "127.0.0.1",
                const std::string& to = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next response (its body by Content-Length; a HEAD answer has none); nullopt when
  // the connection ends first or nothing comes within timeout.
  std::optional<RawHttpResponse> Read(
      bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(deadline)) return std::nullopt;
    RawHttpResponse r;
    r.Head = buffer_.substr(0, end);
    if (r.Head.size() > 12) r.Status = std::atoi(r.Head.c_str() + 9);
    std::string length = r.Header("Content-Length");
    size_t size = head || length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < end + 4 + size)
      if (!Fill(deadline)) return std::nullopt;
    r.Body = buffer_.substr(end + 4, size);
    buffer_.erase(0, end + 4 + size);
    return r;
  }

  // Whether the server closes the connection within timeout (bytes before the end are
  // kept for Read).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& Pending() const { return buffer_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace qw::test
