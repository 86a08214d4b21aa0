#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/MessagePartsReader.h"
#include "platform/EventLoop.h"
#include "platform/Socket.h"
#include "platform/UniqueFd.h"

namespace qw {

// A connection of the command server, by the order it was accepted in; 0 is none. An id
// is never reused, so a handler that keeps one can only reach its own connection, or
// nothing once it has closed.
using TConnectionId = uint64_t;

// What one peer, and all of them together, may cost the server.
struct TTransportLimits {
  // Open connections; further ones are accepted and closed at once (logged). The process's
  // descriptor limit lowers it, so that 64 descriptors stay for the rest of the server.
  size_t MaxConnections = 1000;
  // Open connections from one peer address; further ones are accepted and closed at once
  // (logged). A shop's PCs each have their own address, a console or print monitor a few
  // connections. 0: no cap.
  size_t MaxConnectionsPerAddress = 16;
  // A connection that has sent no complete frame this long after it was accepted is closed.
  std::chrono::milliseconds SilentTimeout{std::chrono::seconds(30)};
  // A connection whose unsent output has not moved this long is closed: a slow reader is
  // judged by time without progress, whatever the size of a reply.
  std::chrono::milliseconds StalledTimeout{std::chrono::seconds(60)};
  // Unsent output of one connection. A single reply is always taken when nothing else
  // waits, so any legitimate reply fits; beyond it the peer is not reading.
  size_t MaxUnsentPerConnection = 64u * 1024 * 1024;
  // Unsent output of all connections together; past it the connections holding the most
  // are closed first.
  size_t MaxUnsentTotal = 256u * 1024 * 1024;
  // Bytes of unfinished messages of all connections together. A connection whose
  // unfinished messages would take them past it is closed, unless it holds no more than
  // kPendingAlwaysFits (an ordinary request always fits), so that peers that start large
  // messages and never finish them cannot take the server's memory.
  size_t MaxPendingTotal = 64u * 1024 * 1024;
  // What one connection gets per turn of the loop: every ready peer gets a turn before
  // any gets a second one. At most this many bytes are read...
  size_t ReadBudget = 64 * 1024;
  // ...and at most this many frames handed on; the rest of what was read waits for the
  // connection's next turn (its socket is not read meanwhile).
  size_t FramesPerTurn = 8;
};

// The bytes side of the command server: the listener, the connections by id, reading in
// turns, cutting the streams into frames (TMessagePartsReader) and buffered sends. It
// knows ids, bytes and frames only; what a frame means is its owner's business.
//
// Threads: runs on the loop given at creation; its handlers take ServerLock, and every
// call must be made on that loop or by a caller that holds ServerLock. The owner's
// handlers are called holding ServerLock and may call back into the transport (send, close), even
// for the connection being read.
//
// Not errors (each logged once per peer address and burst): a peer over the connection
// cap, over the cap of its address or arriving while descriptors are exhausted (a spare
// descriptor is kept so that it can still be accepted, told by a close and logged); a
// silent connection, before its first frame or after its last; a peer that does not read;
// a bad frame header (the connection is closed).
class TCommandTransport {
 public:
  struct THandlers {
    std::function<void(TConnectionId)> accepted;
    std::function<void(std::string body, TConnectionId)> frame;
    std::function<void(TConnectionId)> closed;
    // How long a connection that has spoken may then stay silent before it is closed; 0
    // (or no function) for no limit. Asked by the sweep, so it may change with what the
    // connection said it is.
    std::function<std::chrono::milliseconds(TConnectionId)> idleLimit;
  };

  // How often silent and stalled connections are looked for.
  static constexpr std::chrono::milliseconds kSweepInterval{250};
  // Window of the log bursts.
  static constexpr std::chrono::seconds kLogBurstWindow{10};
  // Unfinished messages of one connection up to this size always fit (MaxPendingTotal).
  static constexpr size_t kPendingAlwaysFits = 64 * 1024;
  // Freed message bytes go back to the system once this many were freed: when nothing is
  // pending any more, or at most every kTrimInterval while messages keep coming and going.
  static constexpr size_t kTrimAfterBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds kTrimInterval{1000};

  TCommandTransport(EventLoop& loop, std::string bindAddress, uint16_t port,
                    TTransportLimits limits, THandlers handlers);
  // Closes every connection (without calling closed) and the listener.
  ~TCommandTransport();
  TCommandTransport(const TCommandTransport&) = delete;
  TCommandTransport& operator=(const TCommandTransport&) = delete;

  // Binds and listens (backlog SOMAXCONN); raises std::system_error. Listening again
  // replaces the listener.
  void Open();
  bool Active() const { return listener_.Valid(); }
  uint16_t Port() const { return listener_.Valid() ? listener_.LocalPort() : 0; }

  // Queues one frame (already framed) for the connection; false when it is gone or had
  // to be closed for not reading.
  bool Send(TConnectionId id, std::string_view frame);
  void Close(TConnectionId id);
  void CloseAll();

  bool Exists(TConnectionId id) const { return connections_.count(id) != 0; }
  std::string PeerAddress(TConnectionId id) const;
  // "address:port", or empty once closed.
  std::string PeerText(TConnectionId id) const;
  size_t ConnectionCount() const { return connections_.size(); }
  size_t ConnectionCount(const std::string& address) const;
  size_t UnsentBytes() const { return unsentTotal_; }
  // Bytes of unfinished messages of all connections.
  size_t PendingBytes() const { return reader_.PendingBytes(); }
  // How often freed memory was given back to the system.
  uint64_t Trims() const { return trims_; }
  size_t UnsentBytes(TConnectionId id) const;
  const TTransportLimits& Limits() const { return limits_; }
  // Logs line at once, or counts it while key already has a burst open (the transport's
  // own peer lines share these bursts).
  void NoteBurst(const std::string& key, const std::string& line) { bursts_.Note(key, line); }

 private:
  struct TConnection;
  using Clock = std::chrono::steady_clock;

  void OnListenerReady();
  bool AcceptOne();
  void RefuseWithSpare();
  void PauseAccepting();
  void OnConnectionEvent(TConnectionId id, uint32_t events);
  void ReadConnection(TConnectionId id);
  void FeedTurn(TConnectionId id);
  size_t NextSlice(const TConnection& c, const std::string& address, int32_t port) const;
  void OnBacklogTurn(TConnectionId id);
  void UpdateWatch(TConnection& c);
  void FlushConnection(TConnectionId id);
  void OnFrame(std::string body, TConnectionId id);
  bool MakeRoomOverall(TConnectionId id, size_t bytes);
  void Sweep();
  bool OverPendingBudget(TConnectionId id, const std::string& address, int32_t port);
  void GiveMemoryBack(Clock::time_point now);
  void CloseAs(TConnectionId id, const std::string& why);
  void LogPeer(const std::string& address, const std::string& what, const std::string& line);
  TConnection* Find(TConnectionId id) const;

  EventLoop& loop_;
  const std::string bindAddress_;
  const uint16_t requestedPort_;
  const TTransportLimits limits_;
  const THandlers handlers_;

  TMessagePartsReader reader_;
  TTcpSocket listener_;
  UniqueFd spare_;
  std::unique_ptr<EventLoop::FdWatch> listenWatch_;
  std::unique_ptr<EventLoop::Timer> acceptRetry_;
  std::unique_ptr<EventLoop::Timer> sweep_;
  std::map<TConnectionId, std::unique_ptr<TConnection>> connections_;
  std::unordered_map<std::string, size_t> perAddress_;  // open connections by peer address
  TConnectionId nextId_ = 1;
  size_t unsentTotal_ = 0;
  size_t freedSinceTrim_ = 0;  // bytes of messages freed since memory was last given back
  Clock::time_point lastTrim_{};
  uint64_t trims_ = 0;
  TLogBursts bursts_;
};

}  // namespace qw
