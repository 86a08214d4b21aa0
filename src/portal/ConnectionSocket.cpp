#include "portal/ConnectionSocket.h"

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
}

}  // namespace qw
