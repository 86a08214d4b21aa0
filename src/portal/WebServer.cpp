#include "portal/WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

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
bool TWebServer::Admit(const std::shared_ptr<TSocket>& socket) {
  const TWebServerSettings& settings = site_.Settings();
  size_t& fromClient = perClient_[socket->RemoteAddress];
  bool full = connections_.size() - evicting_ >= settings.MaxConnections;
  if (fromClient >= settings.MaxConnectionsPerClient ||
      (full && !MakeRoom(socket->RemoteAddress))) {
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

namespace {

// Which of a client's connections gives its place up first, lowest first: one waiting for a
// request loses nothing; one whose request is still arriving after the others has been
// slowest to send; an answer under way is given up last.
struct TStanding {
  int Rank = 0;
  TSocket::Clock::rep Since = 0;
  bool operator<(const TStanding& o) const {
    return Rank != o.Rank ? Rank < o.Rank : Since < o.Since;
  }
};

TStanding StandingOf(const TSocket& c) {
  if (TSocket::Clock::rep idle = c.IdleSince.load()) return {0, idle};
  if (TSocket::Clock::rep arriving = c.ArrivingSince.load()) return {1, arriving};
  return {2, c.ConnectedAt.time_since_epoch().count()};
}

}  // namespace

// Called with lock_ held, when every place is taken: shuts a connection, whose thread then
// ends it, so that one from `client` can come in; false when none should go. Room is kept
// for clients that hold few connections: one that holds more than the newcomer's would
// after it came in gives a connection up, whatever that one is doing. Otherwise the
// connection that has waited longest for a request goes, if any waits.
bool TWebServer::MakeRoom(const std::string& client) {
  std::shared_ptr<TSocket> victim = FromHeaviestClient(client);
  const char* kind = "busy";
  if (!victim) victim = LongestIdle();
  if (!victim) return false;
  if (victim->IdleSince.load() != 0)
    kind = "idle";
  else if (victim->ArrivingSince.load() != 0)
    kind = "slow";
  victim->Evicted = true;
  ++evicting_;
  ++evicted_;
  victim->Shutdown();
  refusals_.Note("Webserver: connections closed to make room",
                 fmt::format("Webserver: {} connection from {} closed to make room for one from "
                             "{}, {} connections open (at most {}); further ones are counted",
                             kind, victim->RemoteAddress, client,
                             connections_.size() - evicting_ + 1, site_.Settings().MaxConnections));
  return true;
}

// Called with lock_ held: the connection that the client holding the most connections
// gives up first (StandingOf), when that client holds at least two more than `client`;
// else null.
std::shared_ptr<TSocket> TWebServer::FromHeaviestClient(const std::string& client) const {
  std::unordered_map<std::string_view, size_t> held;
  for (const auto& c : connections_)
    if (!c->Evicted) ++held[c->RemoteAddress];
  auto own = held.find(client);
  const size_t mine = own == held.end() ? 0 : own->second;
  std::string_view heaviest;
  size_t most = 0;
  for (const auto& [address, count] : held) {
    if (count > most) {
      most = count;
      heaviest = address;
    }
  }
  if (most < mine + 2) return nullptr;
  std::shared_ptr<TSocket> victim;
  TStanding best;
  for (const auto& c : connections_) {
    if (c->Evicted || c->RemoteAddress != heaviest) continue;
    TStanding standing = StandingOf(*c);
    if (!victim || standing < best) {
      victim = c;
      best = standing;
    }
  }
  return victim;
}

// Called with lock_ held: the connection that has waited longest for a request; null when
// every connection has a request under way.
std::shared_ptr<TSocket> TWebServer::LongestIdle() const {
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
  return longest;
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
