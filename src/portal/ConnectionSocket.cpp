#include "portal/ConnectionSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace qw {

size_t TSocket::Recv(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::recv(Handle.Get(), buffer, size, 0);
    if (n > 0) {
      IdleTicks = 0;
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

size_t TSocket::WriteAll(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    size_t piece = std::min<size_t>(16384, data.size() - sent);
    ssize_t n = ::send(Handle.Get(), data.data() + sent, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    IdleTicks = 0;
  }
  return sent;
}

void TSocket::Shutdown() {
  ::shutdown(Handle.Get(), SHUT_RDWR);
  Gone.request_stop();
}

void TSocket::DrainBeforeClose(std::chrono::milliseconds time, size_t bytes) {
  ::shutdown(Handle.Get(), SHUT_WR);
  auto deadline = Clock::now() + time;
  char chunk[8192];
  while (bytes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{Handle.Get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(Handle.Get(), chunk, std::min(sizeof chunk, bytes), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes -= static_cast<size_t>(n);
  }
}

}  // namespace qw
