#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qw {

// A message whose body has not fully arrived (frame format in MessageFrame.h).
struct TSocketMessage {
  std::string Text;     // the body so far; never longer than Length
  std::string Address;  // the peer, dotted text
  int32_t Port = 0;     // the peer's port
  int32_t Length = 0;   // the announced body length
};

// Cuts the byte streams of every connection of one listening server into message bodies.
// Runs on the thread of that server's loop; not thread-safe.
//
// How a read is cut. The bytes of a read (after what was held back of the peer's previous
// read) are split at every "MSGLENGTH=":
// - a part that starts with a header starts a message. Its body is what follows the header
//   up to the next "MSGLENGTH=": when that reaches the announced length the body is
//   delivered at once (and any bytes beyond the length are dropped); otherwise the message
//   is added at the end of Pending. So a body that contains "MSGLENGTH=" is cut there.
// - any other part continues the peer's oldest pending message, the first in Pending whose
//   address and port are the peer's: a new frame of a peer whose older message is still
//   incomplete queues behind it, and the peer's continuation bytes go to the older one.
//   A part for a peer with nothing pending is dropped.
// - a body is filled up to its announced length and no further (the bytes of that part
//   beyond it are dropped); once complete, its message is taken off Pending, the same
//   peer's pending messages are trimmed to its 5 newest (kKeptAfterDelivery), and only
//   then is the body delivered. A frame delivered at once trims nothing. Trimming never
//   touches another peer's messages, so a peer that leaves frames unfinished on purpose
//   can only lose its own.
// - held back for the peer's next read: a header still missing its CR LF, and the last 1 to
//   9 bytes of a read when they could begin "MSGLENGTH=" (unless they complete a body). So
//   a stream of valid frames reads the same however it is split into reads.
// Each delivery gets the connection id of the read that completed it.
//
// Bad peers. An announced length that is not a number, or above 16 MiB, makes Feed stop
// reading that read, drop the peer's pending messages and held bytes, and return BadPeer
// with the reason: the caller is expected to close that connection. Bodies delivered
// before the bad header stay delivered.
//
// Bounds, per peer: at most kMaxPendingMessages messages and kMaxPendingBytesPerPeer body
// bytes (one whole frame of the largest size fits) wait in Pending, the peer's own oldest
// giving way; at most kMaxFrameHeaderSize bytes are held; at most kMaxQueuedBytes wait
// while one of its own messages is being handled. Over all peers at most kMaxPendingBytes
// wait: past that the peer holding the most loses its oldest message. A pending body's
// buffer grows with what arrived (at most twice that), not with what was announced.
//
// Re-entry. OnMessage may pump the loop (a nested wait), so Feed may be called again from
// inside a delivery: for another peer it runs at once; for the same peer its bytes are
// queued and handled, in order, after the delivery returns. OnMessage may call DropPeer
// (its connection was closed): the rest of that peer's bytes is dropped. An exception out
// of OnMessage does not stop the read: the rest is still cut and delivered, and the first
// exception is rethrown when Feed ends. The reader must outlive every Feed in progress.
class TMessagePartsReader {
 public:
  using MessageHandler = std::function<void(std::string body, uint64_t connection)>;

  static constexpr size_t kKeptAfterDelivery = 5;
  static constexpr size_t kMaxPendingMessages = 16;
  static constexpr size_t kMaxPendingBytesPerPeer = 16u * 1024 * 1024 + 64 * 1024;
  static constexpr size_t kMaxPendingBytes = 256u * 1024 * 1024;
  static constexpr size_t kMaxQueuedBytes = 16u * 1024 * 1024 + 64 * 1024;

  struct TFeedResult {
    bool BadPeer = false;
    std::string Reason;  // BadPeer: why, for the log
  };

  explicit TMessagePartsReader(MessageHandler onMessage);
  TMessagePartsReader(const TMessagePartsReader&) = delete;
  TMessagePartsReader& operator=(const TMessagePartsReader&) = delete;

  // Takes the bytes of one read of the peer's connection (an opaque id handed back with
  // each body) and delivers every body they complete. The bytes are copied before the
  // first delivery, so a delivery may change or free the caller's buffer.
  TFeedResult Feed(uint64_t connection, const std::string& address, int32_t port,
                   std::string_view bytes);

  // Forgets everything of the peer: its pending messages and held bytes. Call it when its
  // connection closes, so that a later connection from the same address and port does not
  // continue a dead one's message.
  void DropPeer(const std::string& address, int32_t port);

  // Oldest first.
  const std::list<TSocketMessage>& Pending() const { return pending_; }
  // The body bytes pending for one peer.
  size_t PendingBytesOf(const std::string& address, int32_t port) const;
  size_t PendingBytes() const { return pendingBytes_; }
  // Bytes held back or queued for peers (not in Pending).
  size_t HeldBytes() const;
  // The bytes the peer's oldest pending body still lacks; 0 when it has none, or holds or
  // queues bytes of its own (a read's bytes up to the next "MSGLENGTH=" then only continue
  // that body, and at most this many of them complete it).
  size_t BodyBytesWanted(const std::string& address, int32_t port) const;

 private:
  using PeerKey = std::pair<std::string, int32_t>;
  struct PeerState;
  struct ReadContext;

  void Consume(ReadContext& ctx, std::string_view bytes);
  bool StartBody(ReadContext& ctx, uint32_t length, std::string_view body, bool lastPart);
  bool ContinueBody(ReadContext& ctx, std::string_view part, bool lastPart);
  bool Deliver(ReadContext& ctx, std::string body);
  void RemovePending(PeerState& state, std::list<TSocketMessage>::iterator it);
  // Erases a pending message whose counted body size is counted (its text may be gone).
  void ErasePending(PeerState& state, std::list<TSocketMessage>::iterator it, size_t counted);
  void EnforceBounds(PeerState& state, const TSocketMessage* keep);
  void Forget(const PeerKey& key);

  MessageHandler onMessage_;
  std::list<TSocketMessage> pending_;
  size_t pendingBytes_ = 0;
  std::map<PeerKey, std::shared_ptr<PeerState>> peers_;
};

}  // namespace qw
