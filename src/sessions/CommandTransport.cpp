#include "sessions/CommandTransport.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/ServerLock.h"

namespace qw {

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections taken per readiness of the listener before the loop gets a turn.
constexpr int kAcceptsPerTurn = 64;

void WriteLogLine(const std::string& line) {
  LogQuietly(line);
}

// Descriptors left to the rest of the server (log, database, files, the web server's
// connections) however many peers connect.
constexpr size_t kReservedDescriptors = 64;

// Connections the descriptor limit leaves room for; read at every accept, so a limit
// changed while running counts too.
size_t DescriptorRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                   : limit.rlim_cur / 2;
}

UniqueFd OpenSpare() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

struct TCommandTransport::TConnection {
  TTcpSocket socket;
  std::unique_ptr<EventLoop::FdWatch> watch;
  std::string output;  // frames not yet taken by the kernel, from outputSent on
  size_t outputSent = 0;
  Clock::time_point acceptedAt;
  Clock::time_point lastProgress;  // when the kernel last took some of the output
  Clock::time_point lastFrame;     // when the last complete frame arrived
  bool spoke = false;              // a complete frame arrived
  std::string address;             // the peer's, kept for its count
  std::string unfed;               // read but not yet handed to the reassembler, from unfedPos
  size_t unfedPos = 0;
  size_t turnFrames = 0;       // frames handed on in this turn
  bool backlogQueued = false;  // a turn for the unfed bytes is posted
  bool peerClosed = false;     // end of stream seen; closed once the unfed bytes are handled

  size_t Unsent() const { return output.size() - outputSent; }
};

TCommandTransport::TCommandTransport(EventLoop& loop, std::string bindAddress, uint16_t port,
                                     TTransportLimits limits, THandlers handlers)
    : loop_(loop),
      bindAddress_(std::move(bindAddress)),
      requestedPort_(port),
      limits_(limits),
      handlers_(std::move(handlers)),
      reader_([this](std::string body, uint64_t id) { OnFrame(std::move(body), id); }),
      bursts_(kLogBurstWindow, WriteLogLine) {}

TCommandTransport::~TCommandTransport() {
  ServerLockGuard lock(ServerLock());
  sweep_.reset();
  listenWatch_.reset();
  acceptRetry_.reset();
  for (auto& [id, c] : connections_) c->watch.reset();
  connections_.clear();
  listener_.Close();
}

void TCommandTransport::Open() {
  ServerLockGuard lock(ServerLock());
  listenWatch_.reset();
  listener_.Close();
  listener_ = TTcpSocket::Listen(bindAddress_, requestedPort_, SOMAXCONN);
  spare_ = OpenSpare();
  listenWatch_ = std::make_unique<EventLoop::FdWatch>(loop_, listener_.Fd(), EventLoop::kReadable,
                                                      [this](uint32_t) { OnListenerReady(); });
  if (!sweep_)
    sweep_ = std::make_unique<EventLoop::Timer>(loop_, kSweepInterval, [this] { Sweep(); });
}

// --- accepting -------------------------------------------------------------------------

void TCommandTransport::OnListenerReady() {
  ServerLockGuard lock(ServerLock());
  for (int i = 0; i < kAcceptsPerTurn && listener_.Valid(); ++i)
    if (!AcceptOne()) return;
}

// False when nothing more is waiting (or accepting must pause).
bool TCommandTransport::AcceptOne() {
  TTcpSocket::TAccepted taken;
  try {
    taken = listener_.AcceptOrReport();
  } catch (const std::system_error& e) {
    WriteLogLine(e.what());
    PauseAccepting();
    return false;
  }
  if (taken.OutOfDescriptors) {
    if (!spare_.Valid()) {
      PauseAccepting();
      return false;
    }
    RefuseWithSpare();
    return true;
  }
  std::optional<TTcpSocket>& accepted = taken.Socket;
  if (!accepted) return false;
  if (connections_.size() >= limits_.MaxConnections) {
    LogPeer(accepted->PeerAddress(), "Connections refused",
            "Connection from " + accepted->PeerText() + " refused: " +
                std::to_string(connections_.size()) + " connections open (MaxConnections)");
    return true;  // closed as it goes out of scope
  }
  if (connections_.size() >= DescriptorRoom()) {
    LogPeer(accepted->PeerAddress(), "Connections refused",
            "Connection from " + accepted->PeerText() +
                " refused: " + std::to_string(connections_.size()) +
                " connections open (the descriptor limit leaves room for no more)");
    return true;
  }
  std::string address = accepted->PeerAddress();
  if (limits_.MaxConnectionsPerAddress > 0 &&
      ConnectionCount(address) >= limits_.MaxConnectionsPerAddress) {
    LogPeer(address, "Connections refused",
            "Connection from " + accepted->PeerText() +
                " refused: " + std::to_string(ConnectionCount(address)) +
                " connections open from " + address + " (MaxConnectionsPerAddress)");
    return true;
  }
  const TConnectionId id = nextId_++;
  auto c = std::make_unique<TConnection>();
  c->socket = std::move(*accepted);
  c->acceptedAt = c->lastProgress = Clock::now();
  ++perAddress_[address];
  c->address = std::move(address);
  c->watch = std::make_unique<EventLoop::FdWatch>(
      loop_, c->socket.Fd(), EventLoop::kReadable,
      [this, id](uint32_t events) { OnConnectionEvent(id, events); });
  connections_.emplace(id, std::move(c));
  if (handlers_.accepted) handlers_.accepted(id);
  return true;
}

// Out of descriptors: the spare one makes room to take the waiting peer, close it (so it
// is told at once instead of hanging in the backlog) and log it.
void TCommandTransport::RefuseWithSpare() {
  spare_.Reset();
  std::string address, peer;
  try {
    TTcpSocket::TAccepted refused = listener_.AcceptOrReport();
    if (refused.Socket) {
      address = refused.Socket->PeerAddress();
      peer = refused.Socket->PeerText();
    }
  } catch (const std::system_error& e) {
    WriteLogLine(e.what());
  }
  // The refused socket is closed by now, so the log line has a descriptor to write with.
  if (!peer.empty())
    LogPeer(address, "Connections refused",
            "Connection from " + peer + " refused: out of file descriptors (" +
                std::to_string(connections_.size()) + " connections open)");
  spare_ = OpenSpare();
  if (!spare_.Valid()) PauseAccepting();
}

void TCommandTransport::PauseAccepting() {
  if (!listenWatch_) return;
  listenWatch_->SetEvents(0);
  if (!acceptRetry_) {
    acceptRetry_ = std::make_unique<EventLoop::Timer>(loop_, kAcceptRetry, [this] {
      ServerLockGuard lock(ServerLock());
      acceptRetry_->SetEnabled(false);
      if (!spare_.Valid()) spare_ = OpenSpare();
      if (listenWatch_) listenWatch_->SetEvents(EventLoop::kReadable);
    });
  } else {
    acceptRetry_->SetEnabled(true);
  }
}

// --- reading ---------------------------------------------------------------------------

TCommandTransport::TConnection* TCommandTransport::Find(TConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void TCommandTransport::OnConnectionEvent(TConnectionId id, uint32_t events) {
  ServerLockGuard lock(ServerLock());
  if ((events & EventLoop::kWritable) && Find(id)) FlushConnection(id);
  if ((events & (EventLoop::kReadable | EventLoop::kHangup | EventLoop::kError)) && Find(id))
    ReadConnection(id);
}

namespace {
// The unfed bytes go to the reassembler in slices this big, so that a turn can stop after
// FramesPerTurn frames.
constexpr size_t kFeedSlice = 512;
}  // namespace

// Bytes that only continue a pending body complete at most one frame, so they go in one
// slice, up to the next frame header: a large body is not handed over 512 bytes at a time.
size_t TCommandTransport::NextSlice(const TConnection& c, const std::string& address,
                                    int32_t port) const {
  const size_t wanted = reader_.BodyBytesWanted(address, port);
  if (wanted <= kFeedSlice) return kFeedSlice;
  const size_t header = c.unfed.find(kFrameHeader, c.unfedPos);
  const size_t end = std::min(header, c.unfedPos + wanted);  // npos: no header
  return std::max(kFeedSlice, end - c.unfedPos);
}

// One turn: at most ReadBudget bytes read and FramesPerTurn frames handed on. What the
// kernel still holds slows the peer down; what was read but not handed on waits for the
// connection's next turn, after every other ready peer had its own.
void TCommandTransport::ReadConnection(TConnectionId id) {
  TConnection* c = Find(id);
  if (!c || !c->unfed.empty()) return;  // a backlog turn is already on its way
  TTcpSocket::TIoResult r;
  try {
    r = c->socket.ReadAvailable(c->unfed, limits_.ReadBudget);
  } catch (const std::system_error&) {
    Close(id);  // a reset: the same as a close
    return;
  }
  c->unfedPos = 0;
  c->turnFrames = 0;
  c->peerClosed = r.Closed;
  FeedTurn(id);
}

void TCommandTransport::FeedTurn(TConnectionId id) {
  TConnection* c = Find(id);
  if (!c) return;
  const std::string address = c->socket.PeerAddress();
  const int32_t port = c->socket.PeerPort();
  while (c->unfedPos < c->unfed.size() && c->turnFrames < limits_.FramesPerTurn) {
    // No copy: the reassembler copies the bytes before it delivers anything, and only a
    // delivery can change or free the unfed bytes (a nested turn, a close).
    const std::string_view slice =
        std::string_view(c->unfed).substr(c->unfedPos, NextSlice(*c, address, port));
    c->unfedPos += slice.size();
    // Frames are handed on as they complete; a handler may close this very connection,
    // so it is looked up again afterwards.
    TMessagePartsReader::TFeedResult fed = reader_.Feed(id, address, port, slice);
    if (fed.BadPeer) {
      // Keyed by reason too, so each kind of bad frame of a burst is named once.
      LogPeer(address, "Clients disconnected for bad frames (" + fed.Reason + ")",
              "Client " + address + ":" + std::to_string(port) + " disconnected: " + fed.Reason);
      Close(id);
      return;
    }
    c = Find(id);
    if (!c) return;
    if (OverPendingBudget(id, address, port)) return;
  }
  if (c->unfedPos >= c->unfed.size()) {
    c->unfed.clear();
    c->unfedPos = 0;
    if (c->peerClosed) {
      Close(id);
      return;
    }
  } else if (!c->backlogQueued) {
    c->backlogQueued = true;
    loop_.Post([this, id] { OnBacklogTurn(id); });
  }
  UpdateWatch(*c);
}

// True (and the connection closed) when its unfinished messages take those of all
// connections past the budget: the newcomer is refused, not those that were there first.
bool TCommandTransport::OverPendingBudget(TConnectionId id, const std::string& address,
                                          int32_t port) {
  if (reader_.PendingBytes() <= limits_.MaxPendingTotal) return false;
  if (reader_.PendingBytesOf(address, port) <= kPendingAlwaysFits) return false;
  CloseAs(id, "unfinished messages of all clients over " +
                  std::to_string(limits_.MaxPendingTotal >> 20) + " MiB (PendingMessagesLimitMB)");
  return true;
}

void TCommandTransport::OnBacklogTurn(TConnectionId id) {
  ServerLockGuard lock(ServerLock());
  TConnection* c = Find(id);
  if (!c) return;
  c->backlogQueued = false;
  c->turnFrames = 0;
  FeedTurn(id);
}

// Read only when nothing read waits; write while output waits.
void TCommandTransport::UpdateWatch(TConnection& c) {
  uint32_t events = c.unfed.empty() ? uint32_t{EventLoop::kReadable} : 0u;
  if (c.Unsent() > 0) events |= EventLoop::kWritable;
  if (c.watch->WantedEvents() != events) c.watch->SetEvents(events);
}

void TCommandTransport::OnFrame(std::string body, TConnectionId id) {
  if (body.size() >= kPendingAlwaysFits) freedSinceTrim_ += body.size();
  if (TConnection* c = Find(id)) {
    c->spoke = true;
    c->lastFrame = Clock::now();
    ++c->turnFrames;
  }
  if (handlers_.frame) handlers_.frame(std::move(body), id);
}

// --- sending ---------------------------------------------------------------------------

bool TCommandTransport::Send(TConnectionId id, std::string_view frame) {
  ServerLockGuard lock(ServerLock());
  TConnection* c = Find(id);
  if (!c) return false;
  if (c->Unsent() == 0) {
    c->output.clear();
    c->outputSent = 0;
    TTcpSocket::TIoResult r;
    try {
      r = c->socket.Send(frame);
    } catch (const std::system_error&) {
      Close(id);  // the peer is gone
      return false;
    }
    if (r.Bytes == frame.size()) return true;
    frame.remove_prefix(r.Bytes);
    c->lastProgress = Clock::now();  // the wait for the reader starts now
  } else if (c->Unsent() + frame.size() > limits_.MaxUnsentPerConnection) {
    CloseAs(id, "it does not read what is sent to it");
    return false;
  }
  if (unsentTotal_ + frame.size() > limits_.MaxUnsentTotal && !MakeRoomOverall(id, frame.size()))
    return false;
  c->output += frame;
  unsentTotal_ += frame.size();
  UpdateWatch(*c);
  return true;
}

// Closes the connections holding the most unsent output until bytes more fit; false when
// that closed id itself.
bool TCommandTransport::MakeRoomOverall(TConnectionId id, size_t bytes) {
  while (unsentTotal_ + bytes > limits_.MaxUnsentTotal) {
    TConnectionId largest = id;
    size_t most = UnsentBytes(id);
    for (const auto& [other, c] : connections_)
      if (c->Unsent() > most) {
        largest = other;
        most = c->Unsent();
      }
    if (most == 0) break;  // nothing else waits: one reply is always taken
    CloseAs(largest, "it does not read what is sent to it (unsent replies over the limit)");
    if (largest == id) return false;
  }
  return true;
}

void TCommandTransport::FlushConnection(TConnectionId id) {
  TConnection* c = Find(id);
  if (!c) return;
  TTcpSocket::TIoResult r;
  try {
    r = c->socket.Send(std::string_view(c->output).substr(c->outputSent));
  } catch (const std::system_error&) {
    Close(id);
    return;
  }
  if (r.Bytes > 0) c->lastProgress = Clock::now();
  c->outputSent += r.Bytes;
  unsentTotal_ -= r.Bytes;
  if (c->Unsent() == 0) {
    c->output.clear();
    c->output.shrink_to_fit();
    c->outputSent = 0;
    UpdateWatch(*c);
  } else if (c->outputSent >= 1024 * 1024 && c->outputSent * 2 >= c->output.size()) {
    // Sent bytes are cut off the front once they are the larger part.
    c->output.erase(0, c->outputSent);
    c->outputSent = 0;
  }
}

size_t TCommandTransport::UnsentBytes(TConnectionId id) const {
  TConnection* c = Find(id);
  return c ? c->Unsent() : 0;
}

// --- closing ---------------------------------------------------------------------------

void TCommandTransport::Sweep() {
  ServerLockGuard lock(ServerLock());
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<TConnectionId, std::string>> closing;
  for (const auto& [id, c] : connections_) {
    if (!c->spoke && now - c->acceptedAt >= limits_.SilentTimeout)
      closing.emplace_back(id, "nothing received within " +
                                   std::to_string(limits_.SilentTimeout.count() / 1000) + " s");
    else if (c->Unsent() > 0 && now - c->lastProgress >= limits_.StalledTimeout)
      closing.emplace_back(id, "it does not read what is sent to it");
    else if (c->spoke && now - c->lastFrame >= kSweepInterval && handlers_.idleLimit) {
      const std::chrono::milliseconds idle = handlers_.idleLimit(id);
      if (idle.count() > 0 && now - c->lastFrame >= idle)
        closing.emplace_back(id,
                             "nothing received for " + std::to_string(idle.count() / 1000) + " s");
    }
  }
  for (const auto& [id, why] : closing) CloseAs(id, why);
  bursts_.Flush(now);
  GiveMemoryBack(now);
}

// Large message buffers freed on this thread stay with its allocator otherwise, and the
// server's memory would stay at its peak after peers hoarded unfinished messages.
void TCommandTransport::GiveMemoryBack(Clock::time_point now) {
  if (freedSinceTrim_ < kTrimAfterBytes) return;
  if (reader_.PendingBytes() > 0 && now - lastTrim_ < kTrimInterval) return;
  ::malloc_trim(0);
  freedSinceTrim_ = 0;
  lastTrim_ = now;
  ++trims_;
}

void TCommandTransport::CloseAs(TConnectionId id, const std::string& why) {
  TConnection* c = Find(id);
  if (!c) return;
  LogPeer(c->socket.PeerAddress(), "Clients disconnected (" + why + ")",
          "Client " + c->socket.PeerText() + " disconnected: " + why);
  Close(id);
}

void TCommandTransport::Close(TConnectionId id) {
  ServerLockGuard lock(ServerLock());
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<TConnection> c = std::move(it->second);
  connections_.erase(it);
  unsentTotal_ -= c->Unsent();
  if (auto count = perAddress_.find(c->address); count != perAddress_.end() && --count->second == 0)
    perAddress_.erase(count);
  freedSinceTrim_ += reader_.PendingBytesOf(c->socket.PeerAddress(), c->socket.PeerPort());
  reader_.DropPeer(c->socket.PeerAddress(), c->socket.PeerPort());
  // The watch goes before the socket closes, so the loop never sees a reused fd.
  c->watch.reset();
  c.reset();
  if (handlers_.closed) handlers_.closed(id);
}

void TCommandTransport::CloseAll() {
  ServerLockGuard lock(ServerLock());
  while (!connections_.empty()) Close(connections_.begin()->first);
}

size_t TCommandTransport::ConnectionCount(const std::string& address) const {
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

std::string TCommandTransport::PeerAddress(TConnectionId id) const {
  TConnection* c = Find(id);
  return c ? c->socket.PeerAddress() : std::string();
}

std::string TCommandTransport::PeerText(TConnectionId id) const {
  TConnection* c = Find(id);
  return c ? c->socket.PeerText() : std::string();
}

void TCommandTransport::LogPeer(const std::string& address, const std::string& what,
                                const std::string& line) {
  NoteBurst(what + " from " + address, line);
}

}  // namespace qw
