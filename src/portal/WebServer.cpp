#include "portal/WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Translator.h"
#include "portal/HTTPServerThread.h"

namespace qw {

ProgramInstance<TWebServer> WebServer("WebServer");

namespace {

constexpr int kBacklog = 100;
constexpr int kIdleTicksToShut = 5;  // the sixth idle tick shuts the connection
// How many connection threads may wait for a connection.
constexpr size_t kMaxIdleThreads = 64;

}  // namespace

TWebServer::TWebServer(TWebServerSettings settings)
    : site_(std::move(settings)),
      refusals_(site_.Settings().RefusalBurst,
                [](const std::string& line) { LogQuietly(line, kLogError); }) {}

TWebServer::~TWebServer() {
  Stop();
}

bool TWebServer::Start() {
  if (running_) return true;
  if (!site_.Load()) return false;
  const TWebServerSettings& settings = site_.Settings();
  try {
    listening_ = TTcpSocket::Listen(settings.BindAddress, settings.Port, kBacklog);
  } catch (const std::system_error& e) {
    LogServerError(Translate(392) + " " + std::to_string(e.code().value()) + " (" + e.what() + ")",
                   kLogError);
    return false;
  }
  site_.SetPort(listening_.LocalPort());
  // The connection threads wait in accept itself, which hands a connection to one of
  // them: blocking, with the linger time as its limit.
  int flags = ::fcntl(listening_.Fd(), F_GETFL);
  ::fcntl(listening_.Fd(), F_SETFL, flags & ~O_NONBLOCK);
  auto lingerMs = std::max<int64_t>(settings.ThreadLinger.count(), 1);
  timeval linger{lingerMs / 1000, static_cast<suseconds_t>(lingerMs % 1000 * 1000)};
  ::setsockopt(listening_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
  // A response's head and a file sent after it go out at once; accepted connections
  // inherit the option from the listening socket.
  int one = 1;
  ::setsockopt(listening_.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lock(lock_);
    stopping_ = false;
    running_ = true;
    watchdog_ = std::thread([this] { WatchdogLoop(); });
    if (StartThread()) return true;
  }
  Stop();
  return false;
}

void TWebServer::Stop() {
  {
    std::unique_lock lock(lock_);
    stopping_ = true;
    // Ends every accept that waits (and refuses connections from now on).
    if (listening_.Valid()) ::shutdown(listening_.Fd(), SHUT_RDWR);
    for (auto& socket : connections_) socket->Shutdown();
    watchdogWake_.notify_all();
    changed_.wait(lock, [this] { return connections_.empty() && threads_.empty(); });
  }
  JoinFinished();
  if (watchdog_.joinable()) watchdog_.join();
  listening_.Close();
  running_ = false;
}

size_t TWebServer::ThreadCount() const {
  std::lock_guard lock(lock_);
  return threads_.size();
}

uint64_t TWebServer::EvictedConnections() const {
  std::lock_guard lock(lock_);
  return evicted_;
}

size_t TWebServer::ActiveConnectionCount() const {
  std::lock_guard lock(lock_);
  return connections_.size();
}

// Called with lock_ held. When the system refuses a thread, the ones that serve take
// their turn in accept again once their connection ends.
bool TWebServer::StartThread() {
  ++acceptors_;
  try {
    std::thread thread([this] { ConnectionThread(); });
    std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
    return true;
  } catch (const std::system_error& e) {
    --acceptors_;
    refusals_.Note("Webserver: connection threads not started",
                   std::string("Webserver: no connection thread could be started: ") + e.what());
    return false;
  }
}

// Called with lock_ held; the caller closes the connection.
void TWebServer::Refuse(const std::string& address) {
  ++refused_;  // counted before the peer can see the close
  const TWebServerSettings& settings = site_.Settings();
  refusals_.Note("Webserver: connections refused",
                 fmt::format("Webserver: connection from {} refused, {} connections open "
                             "(at most {}, {} per client); further refusals are counted",
                             address, connections_.size(), settings.MaxConnections,
                             settings.MaxConnectionsPerClient));
}

// Called with lock_ held: registers and counts the connection, or refuses it (false).
// When every place is taken, the connection that has waited longest for a request gives
// its place up: a kept connection's client opens another when it needs one, and one that
// never sent anything loses nothing.
bool TWebServer::Admit(const std::shared_ptr<TSocket>& socket) {
  const TWebServerSettings& settings = site_.Settings();
  size_t& fromClient = perClient_[socket->RemoteAddress];
  bool full = connections_.size() - evicting_ >= settings.MaxConnections;
  if (fromClient >= settings.MaxConnectionsPerClient || (full && !EvictLongestIdle())) {
    if (fromClient == 0) perClient_.erase(socket->RemoteAddress);
    Refuse(socket->RemoteAddress);
    return false;
  }
  ++fromClient;
  connections_.push_back(socket);
  if (connections_.size() == 1) {
    ticksRestart_ = true;  // the ticks start
    watchdogWake_.notify_one();
  }
  return true;
}

// Called with lock_ held: shuts the connection idle the longest, whose thread then ends
// it; false when every connection has a request under way.
bool TWebServer::EvictLongestIdle() {
  std::shared_ptr<TSocket> longest;
  TSocket::Clock::rep since = 0;
  for (const auto& c : connections_) {
    TSocket::Clock::rep idle = c->IdleSince.load();
    if (idle == 0 || c->Evicted) continue;
    if (!longest || idle < since) {
      longest = c;
      since = idle;
    }
  }
  if (!longest) return false;
  longest->Evicted = true;
  ++evicting_;
  ++evicted_;
  longest->Shutdown();
  refusals_.Note("Webserver: idle connections closed to make room",
                 fmt::format("Webserver: idle connection from {} closed to make room, {} "
                             "connections open (at most {}); further ones are counted",
                             longest->RemoteAddress, connections_.size() - evicting_ + 1,
                             site_.Settings().MaxConnections));
  return true;
}

// Each thread takes its connection from accept and serves it. While a thread serves,
// another waits in accept: the one that takes the last waiting place starts a new thread
// first. A thread that found no connection for the linger time ends, unless it is the
// last one waiting; so does one that finishes while enough others wait. The lock is held
// only to count: sockets are made and closed outside it.
void TWebServer::ConnectionThread() {
  // A peer that goes away during a file transfer must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  bool ending = false;
  while (!ending) {
    int error = 0;
    std::shared_ptr<TSocket> socket = AcceptConnection(error);
    std::unique_lock lock(lock_);
    // A thread leaves the waiting ones in the same hold of the lock that decides it, so
    // that two lingering threads never both leave as if the other stayed.
    if (stopping_) {
      --acceptors_;
      break;
    }
    if (!socket) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        ending = acceptors_ > 1;  // lingered long enough
        if (ending) --acceptors_;
        continue;
      }
      lock.unlock();
      // Out of descriptors or memory: give the others time to close theirs.
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!Admit(socket)) continue;
    if (--acceptors_ == 0) StartThread();
    std::vector<std::thread> done;
    done.swap(finished_);
    lock.unlock();
    for (auto& thread : done) thread.join();
    Serve(socket);
    lock.lock();
    Unregister(socket);
    ending = acceptors_ >= kMaxIdleThreads || stopping_;
    if (!ending) ++acceptors_;
    lock.unlock();
    // Closed once the watchdog can no longer see it, so that it never shuts down a
    // descriptor number that has been given to another connection meanwhile.
    socket->Handle.Reset();
  }
  // This thread's object goes to the list the next thread and Stop join.
  std::lock_guard lock(lock_);
  auto self = threads_.find(std::this_thread::get_id());
  if (self != threads_.end()) {
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
  }
  if (stopping_) changed_.notify_all();
}

// Waits in accept: the connection, or null and the error.
std::shared_ptr<TSocket> TWebServer::AcceptConnection(int& error) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(listening_.Fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  auto socket = std::make_shared<TSocket>();
  socket->Handle.Reset(fd);
  // The listening socket's linger limit is inherited: a connection waits for its client
  // as long as the idle watchdog allows, not as long as an idle thread lingers.
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  char address[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  socket->RemoteAddress = address;
  return socket;
}

void TWebServer::Serve(const std::shared_ptr<TSocket>& socket) {
  try {
    THTTPServerThread(site_, *socket).Execute();
  } catch (const std::exception& e) {
    LogServerError(std::string(" ") + typeid(e).name() + ":" + e.what() + "\r\n[Webserver]",
                   kLogError);
  }
}

// Called with lock_ held.
void TWebServer::Unregister(const std::shared_ptr<TSocket>& socket) {
  auto it = perClient_.find(socket->RemoteAddress);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
  connections_.remove(socket);
  if (socket->Evicted) --evicting_;
  // A burst of refusals is counted in the log once its time is up.
  if (refusals_.OpenBursts() > 0) refusals_.Flush();
  if (stopping_) changed_.notify_all();  // Stop waits for the last one
}

void TWebServer::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(lock_);
    done.swap(finished_);
  }
  for (auto& thread : done)
    if (thread.joinable()) thread.join();
}

void TWebServer::WatchdogLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(lock_);
  bool ticking = false;
  Clock::time_point nextTick;
  while (!stopping_) {
    if (ticksRestart_) {
      ticksRestart_ = false;
      ticking = false;
    }
    if (connections_.empty()) {
      ticking = false;
      watchdogWake_.wait(lock);  // no ticks while nothing is open
      continue;
    }
    if (!ticking) {
      ticking = true;
      nextTick = Clock::now() + site_.Settings().IdleTick;
    }
    watchdogWake_.wait_until(lock, nextTick);
    if (stopping_ || ticksRestart_ || Clock::now() < nextTick) continue;
    nextTick += site_.Settings().IdleTick;
    for (auto& socket : connections_) {
      int32_t ticks = socket->IdleTicks.load();
      if (ticks < 0) continue;
      if (ticks + 1 > kIdleTicksToShut) {
        socket->IdleTicks = -1;
        socket->Shutdown();
      } else {
        socket->IdleTicks = ticks + 1;
      }
    }
  }
}

}  // namespace qw
