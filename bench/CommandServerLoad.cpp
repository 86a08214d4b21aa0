// Load on the command server: N concurrent loopback clients each send a small request
// and wait for its reply, over and over. The same load runs against a frame echo server
// built on the same EventLoop, so the ratio shows what the dispatcher itself costs
// (parsing, the lock, the gate, the handler table, tracing checks).
//
//   bench_CommandServerLoad [seconds-per-run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/MessageFrame.h"
#include "platform/EventLoop.h"
#include "sessions/SocketsManager.h"

using namespace qw;
using Clock = std::chrono::steady_clock;

namespace {

// The body of a complete frame at the start of buffer, and the bytes it takes.
std::optional<std::string_view> TakeFrame(const std::string& buffer, size_t& used) {
  TFrameHeader h = ParseFrameHeader(buffer);
  if (h.Result != TFrameHeader::kComplete || buffer.size() < h.HeaderSize + h.Length)
    return std::nullopt;
  used = h.HeaderSize + h.Length;
  return std::string_view(buffer).substr(h.HeaderSize, h.Length);
}

// The reference: reads frames and sends each body back, nothing else.
class EchoServer {
 public:
  explicit EchoServer(EventLoop& loop) : loop_(loop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
      std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    watch_ = std::make_unique<EventLoop::FdWatch>(loop_, fd_, EventLoop::kReadable,
                                                  [this](uint32_t) { Accept(); });
  }
  ~EchoServer() {
    watch_.reset();
    peers_.clear();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  struct Peer {
    int fd;
    std::string in;
    std::unique_ptr<EventLoop::FdWatch> watch;
    ~Peer() {
      watch.reset();
      ::close(fd);
    }
  };
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      auto p = std::make_unique<Peer>();
      p->fd = c;
      p->watch = std::make_unique<EventLoop::FdWatch>(loop_, c, EventLoop::kReadable,
                                                      [this, c](uint32_t) { Read(c); });
      peers_[c] = std::move(p);
    }
  }
  void Read(int fd) {
    Peer& p = *peers_[fd];
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      peers_.erase(fd);
      return;
    }
    p.in.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t used = 0;
      auto body = TakeFrame(p.in, used);
      if (!body) break;
      std::string out = FrameMessage(*body);
      p.in.erase(0, used);
      [[maybe_unused]] ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  EventLoop& loop_;
  int fd_;
  uint16_t port_;
  std::unique_ptr<EventLoop::FdWatch> watch_;
  std::map<int, std::unique_ptr<Peer>> peers_;
};

struct Result {
  double requestsPerSecond;
  double p99Microseconds;
};

// N clients on one thread with poll: each keeps one request in flight.
Result Drive(uint16_t port, int clients, double seconds) {
  const std::string request = FrameMessage("TipoMessaggio=14\r\nData=ping");
  struct C {
    int fd;
    std::string in;
    Clock::time_point sent;
  };
  std::vector<C> cs(clients);
  std::vector<pollfd> pfds(clients);
  for (int i = 0; i < clients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    cs[i].fd = fd;
    pfds[i] = {fd, POLLIN, 0};
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (auto& c : cs) {
    c.sent = Clock::now();
    [[maybe_unused]] ssize_t w = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  size_t done = 0;
  while (Clock::now() < end) {
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (int i = 0; i < clients; ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = ::recv(cs[i].fd, buf, sizeof buf, 0);
      if (n <= 0) std::exit(1);
      cs[i].in.append(buf, static_cast<size_t>(n));
      size_t used = 0;
      if (!TakeFrame(cs[i].in, used)) continue;
      cs[i].in.erase(0, used);
      auto now = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(now - cs[i].sent).count());
      ++done;
      cs[i].sent = now;
      [[maybe_unused]] ssize_t w = ::send(cs[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : cs) ::close(c.fd);
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  return {done / elapsed, p99};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  EventLoop loop;
  TSocketsManager server(loop, 0, "127.0.0.1");
  server.RegisterHandler(14, [](TMessageContext& ctx) {
    ctx.SendReply("Data=" + ctx.Values.StringValue("Data", true, ""));
  });
  server.Open();
  EchoServer echo(loop);
  std::thread t([&] { loop.Run(); });

  std::printf("%8s %16s %12s %16s %12s %8s\n", "clients", "server req/s", "server p99",
              "echo req/s", "echo p99", "ratio");
  for (int n : {50, 500}) {
    Result s = Drive(server.Port(), n, seconds);
    Result e = Drive(echo.Port(), n, seconds);
    std::printf("%8d %16.0f %10.0fus %16.0f %10.0fus %8.2f\n", n, s.requestsPerSecond,
                s.p99Microseconds, e.requestsPerSecond, e.p99Microseconds,
                e.requestsPerSecond / s.requestsPerSecond);
  }
  loop.Stop();
  t.join();
  return 0;
}
