// Load on the command server: N concurrent loopback clients each send a small request
// and wait for its reply, over and over. The same load runs against a frame echo server
// built on the same EventLoop, so the ratio shows what the dispatcher itself costs
// (parsing, the lock, the gate, the handler table, tracing checks).
//
// Then the hostile rows: an honest client's latency (p50, p99) beside 1, 4 and 20 peers
// that pipeline requests without pause, with today's turns (64 KiB and 8 frames per peer)
// and with the old 256 KiB per read and no frame bound; the peak memory a 16 MiB body of line feeds
// adds (one, then four at once); and what 20 peers that never read their 15 MiB replies leave
// unsent. The figures the landed build showed before (measured on the real binary) are printed
// beside them.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/MessageFrame.h"
#include "LoopbackClient.h"
#include "platform/EventLoop.h"
#include "sessions/SocketsManager.h"

using namespace qw;
using SteadyClock = std::chrono::steady_clock;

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

using bench::ConnectLoopback;

// The catalogue (14) is a workstation's request: a client says it is a PC first (its
// alive message records the kind; it has no reply), else the gate refuses every request.
void AnnounceAsPC(int fd) {
  const std::string alive = FrameMessage("TipoMessaggio=23\r\nTipoClient=1\r\nHostName=BENCH-PC");
  [[maybe_unused]] ssize_t w = ::send(fd, alive.data(), alive.size(), MSG_NOSIGNAL);
}

// Every client of the bench comes from 127.0.0.1: the cap per peer address (a shop's PCs
// each have their own) is lifted, the other limits stay as they are.
TTransportLimits OneAddressLimits(TTransportLimits limits = {}) {
  limits.MaxConnectionsPerAddress = 0;
  return limits;
}

// A client of the command server, announced as a PC.
int ConnectAsPC(uint16_t port) {
  const int fd = ConnectLoopback(port);
  AnnounceAsPC(fd);
  return fd;
}

// Reads from fd until one whole reply frame has come or limit has passed; whether it came.
bool AwaitReply(int fd, SteadyClock::duration limit) {
  std::string in;
  size_t used = 0;
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (TakeFrame(in, used)) return true;
  }
  return false;
}

// N clients on one thread with poll: each keeps one request in flight. announce: the
// command server's clients say they are PCs first (the echo server would echo it).
Result Drive(uint16_t port, int clients, double seconds, bool announce) {
  const std::string request = FrameMessage("TipoMessaggio=14\r\nData=ping");
  struct C {
    int fd;
    std::string in;
    SteadyClock::time_point sent;
  };
  std::vector<C> cs(clients);
  std::vector<pollfd> pfds(clients);
  for (int i = 0; i < clients; ++i) {
    cs[i].fd = announce ? ConnectAsPC(port) : ConnectLoopback(port);
    pfds[i] = {cs[i].fd, POLLIN, 0};
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto start = SteadyClock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  for (auto& c : cs) {
    c.sent = SteadyClock::now();
    [[maybe_unused]] ssize_t w = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  size_t done = 0;
  while (SteadyClock::now() < end) {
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
      auto now = SteadyClock::now();
      latencies.push_back(std::chrono::duration<double, std::micro>(now - cs[i].sent).count());
      ++done;
      cs[i].sent = now;
      [[maybe_unused]] ssize_t w = ::send(cs[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (auto& c : cs) ::close(c.fd);
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  return {done / elapsed, p99};
}

// The peak resident memory of this process so far, in bytes.
size_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// A server of the bench's own: the echo handler of message 14 and a large reply (21).
struct Server {
  Server(TTransportLimits limits) : manager(loop, 0, "127.0.0.1", OneAddressLimits(limits)) {
    manager.RegisterHandler(14, [](TMessageContext& ctx) {
      ctx.SendReply("Data=" + ctx.Values.StringValue("Data", true, ""));
    });
    manager.RegisterHandler(
        21, [](TMessageContext& ctx) { ctx.SendReply("FileData=" + std::string(15u << 20, 'f')); });
    manager.Open();
    thread = std::thread([this] { loop.Run(); });
  }
  ~Server() {
    loop.Stop();
    thread.join();
  }
  EventLoop loop;
  TSocketsManager manager;
  std::thread thread;
};

// Peers that pipeline requests as fast as the server takes them (and read the replies,
// so only the turns decide who waits); stop with the flag.
void Flood(uint16_t port, std::atomic<bool>& stop) {
  int fd = ConnectAsPC(port);
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += FrameMessage("TipoMessaggio=14\r\nData=flood");
  size_t offset = 0;
  pollfd p{fd, POLLIN | POLLOUT, 0};
  char sink[65536];
  while (!stop.load()) {
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n =
          ::send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) offset = (offset + static_cast<size_t>(n)) % burst.size();
    }
  }
  ::close(fd);
}

struct Latency {
  double p50Ms;
  double p99Ms;
};

// One honest client beside the flooders: request, wait for the reply, again.
Latency HonestBeside(int flooders, bool oldReads, double seconds) {
  TTransportLimits limits;
  if (oldReads) {
    limits.ReadBudget = 256 * 1024;
    limits.FramesPerTurn = SIZE_MAX;
  }
  Server server(limits);
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (int i = 0; i < flooders; ++i)
    floods.emplace_back(Flood, server.manager.Port(), std::ref(stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int fd = ConnectAsPC(server.manager.Port());
  const std::string request = FrameMessage("TipoMessaggio=14\r\nData=honest");
  std::vector<double> ms;
  auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < end && ms.size() < 100000) {
    auto sent = SteadyClock::now();
    [[maybe_unused]] ssize_t w = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Bounded: 20 s at most per request.
    if (!AwaitReply(fd, std::chrono::seconds(20))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
  }
  ::close(fd);
  stop = true;
  for (auto& t : floods) t.join();
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {-1, -1};
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// What n line-feed bombs of 16 MiB add to the peak memory, all sent at once.
size_t BombPeak(Server& server, const std::vector<std::string>& bombs) {
  const size_t before = PeakMemory();
  std::vector<std::thread> senders;
  for (const std::string& bomb : bombs)
    senders.emplace_back([&server, &bomb] {
      int fd = ConnectAsPC(server.manager.Port());
      size_t off = 0;
      while (off < bomb.size()) {
        ssize_t n = ::send(fd, bomb.data() + off, bomb.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      AwaitReply(fd, std::chrono::seconds(60));  // the reply tells that it was handled
      ::close(fd);
    });
  for (auto& t : senders) t.join();
  return PeakMemory() - before;
}

// 20 peers ask for a 15 MiB reply each and never read: the most left unsent at once.
size_t UnsentByNonReaders(Server& server) {
  std::vector<int> fds;
  const std::string request = FrameMessage("TipoMessaggio=21\r\nFilename=x");
  size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    fds.push_back(ConnectAsPC(server.manager.Port()));
    int small = 4096;
    ::setsockopt(fds.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    [[maybe_unused]] ssize_t w = ::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most = std::max(most, server.manager.Transport().UnsentBytes());
  }
  for (int fd : fds) ::close(fd);
  return most;
}

void HostileRows(double seconds) {
  constexpr double kMiB = 1024.0 * 1024.0;
  // Memory first, while the peak is still the idle one.
  std::vector<std::string> bombs;
  for (int i = 0; i < 4; ++i) {
    std::string body = "TipoMessaggio=14\r\n" + std::string(kMaxFrameBody - 18, '\n');
    bombs.push_back(FrameMessage(body));
  }
  Server server({});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("\nPeak memory added (MiB)       %10s %22s\n", "now", "landed build (issue)");
  size_t one = BombPeak(server, {bombs[0]});
  std::printf("one 16 MiB line-feed body     %10.0f %22s\n", one / kMiB, "849 MB");
  size_t four = BombPeak(server, bombs);
  std::printf("four at once                  %10.0f %22s\n", (one + four) / kMiB, "933 MB");
  size_t unsent = UnsentByNonReaders(server);
  std::printf("20 non-readers, unsent       %10.0f %22s\n", unsent / kMiB, "316 MB");
  std::printf("\nHonest request beside flooding peers (ms)\n");
  std::printf("%9s %22s %22s %26s\n", "flooders", "turns p50/p99", "256 KiB reads p50/p99",
              "landed build p50 (issue)");
  for (int n : {1, 4, 20}) {
    Latency now = HonestBeside(n, false, seconds);
    Latency old = HonestBeside(n, true, seconds);
    std::printf("%9d %10.2f / %9.2f %10.2f / %9.2f %26s\n", n, now.p50Ms, now.p99Ms, old.p50Ms,
                old.p99Ms, n == 20 ? "7500" : "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  EventLoop loop;
  TSocketsManager server(loop, 0, "127.0.0.1", OneAddressLimits());
  server.RegisterHandler(14, [](TMessageContext& ctx) {
    ctx.SendReply("Data=" + ctx.Values.StringValue("Data", true, ""));
  });
  server.Open();
  EchoServer echo(loop);
  std::thread t([&] { loop.Run(); });

  std::printf("%8s %16s %12s %16s %12s %8s\n", "clients", "server req/s", "server p99",
              "echo req/s", "echo p99", "ratio");
  for (int n : {50, 500}) {
    Result s = Drive(server.Port(), n, seconds, true);
    Result e = Drive(echo.Port(), n, seconds, false);
    std::printf("%8d %16.0f %10.0fus %16.0f %10.0fus %8.2f\n", n, s.requestsPerSecond,
                s.p99Microseconds, e.requestsPerSecond, e.p99Microseconds,
                e.requestsPerSecond / s.requestsPerSecond);
  }
  loop.Stop();
  t.join();
  HostileRows(seconds);
  return 0;
}
