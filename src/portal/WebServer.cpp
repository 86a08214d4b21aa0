#include "portal/WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "platform/AsciiText.h"
#include "portal/HTTPServerThread.h"

namespace qw {

ProgramInstance<TWebServer> WebServer("WebServer");

namespace {

constexpr int kBacklog = 100;
constexpr int kIdleTicksToShut = 5;  // the sixth idle tick shuts the connection
// How many connection threads may wait for a connection.
constexpr size_t kMaxIdleThreads = 64;

size_t Positive(int32_t value, size_t fallback) {
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  // ParseIPv4 forgives blanks around the address; an address to bind must have none.
  return !text.empty() && ascii::IsDigit(text.front()) && ascii::IsDigit(text.back()) &&
         ParseIPv4(text).has_value();
}

void TWebServerSettings::ApplyParameters(const std::vector<std::string>& parameters) {
  if (parameters.size() > 1) {
    const std::string& port = parameters[1];
    bool digits = port.size() <= 9 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits) Port = port.empty() ? 0 : static_cast<uint16_t>(std::stoul(port) & 0xFFFF);
  }
  if (parameters.size() > 2 && IsDottedQuad(parameters[2])) BindAddress = parameters[2];
}

TWebServerSettings TWebServerSettings::FromConfig(const TWebServerConfig& c,
                                                  const std::vector<std::string>& parameters) {
  TWebServerSettings s;
  s.Port = c.Port >= 0 && c.Port <= 65535 ? static_cast<uint16_t>(c.Port) : 80;
  s.BindAddress = IsDottedQuad(c.BindAddress) ? c.BindAddress : "0.0.0.0";
  s.RootFolder = c.RootFolder.empty() ? GetWebServerFolder() : c.RootFolder;
  s.Limits.maxRequestLine = Positive(c.MaxRequestLine, 8192);
  s.Limits.maxHeaderBytes = Positive(c.MaxHeaderBytes, 32768);
  s.Limits.maxPortalBody = Positive(c.MaxPortalBody, 65536);
  s.Limits.maxBody = Positive(c.MaxBody, 1048576);
  s.MaxConnections = Positive(c.MaxConnections, 512);
  s.MaxConnectionsPerClient = Positive(c.MaxConnectionsPerClient, 32);
  s.RequestTimeout = std::chrono::seconds(Positive(c.RequestTimeout, 60));
  s.IdleTick = std::chrono::seconds(Positive(c.IdleTick, 60));
  s.CgiTimeLimit = std::chrono::seconds(Positive(c.CgiTimeLimit, 30));
  s.CgiMaxOutput = Positive(c.CgiMaxOutput, 4194304);
  s.CgiUser = c.CgiUser;
  s.ApplyParameters(parameters);
  return s;
}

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

TWebServer::TWebServer(TWebServerSettings settings) : settings_(std::move(settings)) {}

TWebServer::~TWebServer() {
  Stop();
}

bool TWebServer::LoadWebSettings() {
  try {
    root_ = std::make_unique<TWebRoot>(settings_.RootFolder, mimeTypes_);
  } catch (const std::system_error& e) {
    LogServerError(fmt::format("Access to \"{}\" failed\r\nReason: \"{}\"\r\n\r\nWebserver service "
                               "failed to start",
                               settings_.RootFolder, e.code().message()),
                   kLogError);
    return false;
  }
  if (!root_->LookupRootCache("")) {
    LogServerError(fmt::format("Access to \"{}/index.html\" failed\r\nReason: \"{}\"\r\n\r\n"
                               "Webserver service failed to start",
                               root_->Folder(), std::strerror(ENOENT)),
                   kLogError);
    root_.reset();
    return false;
  }
  return true;
}

bool TWebServer::Start() {
  if (running_) return true;
  if (!LoadWebSettings()) return false;
  mimeTypes_.Load(settings_.MimeTypesFile);
  try {
    cgiUser_ = CgiIdentity(settings_.CgiUser);
  } catch (const std::exception& e) {
    cgiUserError_ = e.what();  // CGI programs are refused; files and pages are served
    LogServerError(std::string("Webserver: ") + e.what() + ", CGI programs will not run",
                   kLogError);
  }
  try {
    listening_ = TTcpSocket::Listen(settings_.BindAddress, settings_.Port, kBacklog);
  } catch (const std::system_error& e) {
    LogServerError(Translate(392) + " " + std::to_string(e.code().value()) + " (" + e.what() + ")",
                   kLogError);
    return false;
  }
  port_ = listening_.LocalPort();
  // The connection threads wait in accept itself, which hands a connection to one of
  // them: blocking, with the linger time as its limit.
  int flags = ::fcntl(listening_.Fd(), F_GETFL);
  ::fcntl(listening_.Fd(), F_SETFL, flags & ~O_NONBLOCK);
  auto lingerMs = std::max<int64_t>(settings_.ThreadLinger.count(), 1);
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

size_t TWebServer::ActiveConnectionCount() const {
  std::lock_guard lock(lock_);
  return connections_.size();
}

void TWebServer::SetPortalPages(std::shared_ptr<TPortalPages> pages) {
  std::lock_guard lock(portalLock_);
  portal_ = std::move(pages);
}

std::shared_ptr<TPortalPages> TWebServer::PortalPages() const {
  std::lock_guard lock(portalLock_);
  return portal_;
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
    LogQuietly(std::string("Webserver: no connection thread could be started: ") + e.what(),
               kLogError);
    return false;
  }
}

// Called with lock_ held; the caller closes the connection.
void TWebServer::Refuse(const std::string& address) {
  ++refused_;  // counted before the peer can see the close
  if (!refusing_) {
    refusing_ = true;
    LogServerError(fmt::format("Webserver: connection from {} refused, {} connections open "
                               "(at most {}, {} per client); further refusals are counted",
                               address, connections_.size(), settings_.MaxConnections,
                               settings_.MaxConnectionsPerClient),
                   kLogError);
  }
}

// Called with lock_ held: registers and counts the connection, or refuses it (false).
bool TWebServer::Admit(const std::shared_ptr<TSocket>& socket) {
  size_t& fromClient = perClient_[socket->RemoteAddress];
  if (connections_.size() >= settings_.MaxConnections ||
      fromClient >= settings_.MaxConnectionsPerClient) {
    if (fromClient == 0) perClient_.erase(socket->RemoteAddress);
    Refuse(socket->RemoteAddress);
    return false;
  }
  refusing_ = false;
  ++fromClient;
  connections_.push_back(socket);
  if (connections_.size() == 1) {
    ticksRestart_ = true;  // the ticks start
    watchdogWake_.notify_one();
  }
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
    THTTPServerThread(*this, *socket).Execute();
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
      nextTick = Clock::now() + settings_.IdleTick;
    }
    watchdogWake_.wait_until(lock, nextTick);
    if (stopping_ || ticksRestart_ || Clock::now() < nextTick) continue;
    nextTick += settings_.IdleTick;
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
