#include "CommonQuaywise/MessagePartsReader.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "CommonQuaywise/MessageFrame.h"

namespace qw {

namespace {
constexpr const char* kTooMuchQueued = "too much data while one of its messages was handled";
// A pending body starts with room for this much (or its announced length, when smaller).
constexpr size_t kInitialBodyRoom = 64 * 1024;

// Room for text + more, growing by doubling but never past the announced length.
void MakeRoom(std::string& text, size_t more, size_t length) {
  const size_t need = text.size() + more;
  if (need <= text.capacity()) return;
  text.reserve(std::min(length, std::max(need, 2 * text.capacity())));
}
}  // namespace

struct TMessagePartsReader::PeerState {
  std::string held;      // bytes kept for the next read (see the header)
  bool busy = false;     // a Feed of this peer is running further up the stack
  bool dropped = false;  // DropPeer (or a bad header) forgot this peer
  std::deque<std::pair<uint64_t, std::string>> queue;  // reads that came in while busy
  size_t queuedBytes = 0;
  std::deque<std::list<TSocketMessage>::iterator> mine;  // its entries of Pending, oldest first
  size_t pendingBytes = 0;
};

struct TMessagePartsReader::ReadContext {
  uint64_t connection;
  const std::string& address;
  int32_t port;
  std::shared_ptr<PeerState> state;
  const char* badReason = nullptr;
  std::exception_ptr error;
};

TMessagePartsReader::TMessagePartsReader(MessageHandler onMessage)
    : onMessage_(std::move(onMessage)) {}

TMessagePartsReader::TFeedResult TMessagePartsReader::Feed(uint64_t connection,
                                                           const std::string& address, int32_t port,
                                                           std::string_view bytes) {
  const PeerKey key{address, port};
  std::shared_ptr<PeerState>& slot = peers_[key];
  if (!slot) slot = std::make_shared<PeerState>();
  std::shared_ptr<PeerState> state = slot;

  if (state->busy) {
    // Called from inside a delivery of this same peer: keep the order of its bytes.
    if (state->queuedBytes + bytes.size() > kMaxQueuedBytes) {
      Forget(key);
      return {true, kTooMuchQueued};
    }
    state->queue.emplace_back(connection, std::string(bytes));
    state->queuedBytes += bytes.size();
    return {};
  }

  ReadContext ctx{connection, address, port, state, nullptr, nullptr};
  struct BusyGuard {
    PeerState& s;
    ~BusyGuard() { s.busy = false; }
  } guard{*state};
  state->busy = true;

  Consume(ctx, bytes);
  while (!ctx.badReason && !state->dropped && !state->queue.empty()) {
    auto [queuedConnection, queued] = std::move(state->queue.front());
    state->queue.pop_front();
    state->queuedBytes -= queued.size();
    ctx.connection = queuedConnection;
    Consume(ctx, queued);
  }

  TFeedResult result;
  if (ctx.badReason && !state->dropped) {
    Forget(key);
    result = {true, ctx.badReason};
  } else if (!state->dropped && state->held.empty() && state->queue.empty() &&
             state->mine.empty()) {
    peers_.erase(key);
  }
  if (ctx.error) std::rethrow_exception(ctx.error);
  return result;
}

void TMessagePartsReader::Consume(ReadContext& ctx, std::string_view bytes) {
  PeerState& state = *ctx.state;
  // Our own copy: a nested read may reuse the caller's buffer while we deliver.
  std::string text = std::move(state.held);
  state.held.clear();
  text += bytes;
  const std::string_view all = text;

  size_t pos = 0;
  while (pos < all.size()) {
    const size_t header = all.find(kFrameHeader, pos);
    if (header != pos) {
      const size_t end = header == std::string_view::npos ? all.size() : header;
      if (!ContinueBody(ctx, all.substr(pos, end - pos), end == all.size())) return;
      pos = end;
      continue;
    }
    const size_t next = all.find(kFrameHeader, pos + kFrameHeader.size());
    const bool last = next == std::string_view::npos;
    const size_t end = last ? all.size() : next;
    const std::string_view part = all.substr(pos, end - pos);
    TFrameHeader h = ParseFrameHeader(part);
    if (h.Result == TFrameHeader::kNeedMore) {
      if (last) {
        state.held = part;  // the CR LF is still on its way
        return;
      }
      h.Result = TFrameHeader::kMalformed;  // another header came before the CR LF
      h.Reason = kLengthNotANumber;
    }
    if (h.Result == TFrameHeader::kMalformed) {
      ctx.badReason = h.Reason;
      return;
    }
    if (!StartBody(ctx, h.Length, part.substr(h.HeaderSize), last)) return;
    pos = end;
  }
}

bool TMessagePartsReader::StartBody(ReadContext& ctx, uint32_t length, std::string_view body,
                                    bool lastPart) {
  PeerState& state = *ctx.state;
  if (body.size() >= length) {
    if (lastPart) {
      std::string_view excess = body.substr(length);
      state.held = excess.substr(excess.size() - PartialHeaderSuffix(excess));
    }
    return Deliver(ctx, std::string(body.substr(0, length)));
  }
  const size_t hold = lastPart ? PartialHeaderSuffix(body) : 0;
  TSocketMessage m{std::string(), ctx.address, ctx.port, static_cast<int32_t>(length)};
  m.Text.reserve(std::min<size_t>(length, std::max(kInitialBodyRoom, body.size())));
  m.Text.append(body.substr(0, body.size() - hold));
  pending_.push_back(std::move(m));
  state.mine.push_back(std::prev(pending_.end()));
  state.pendingBytes += pending_.back().Text.size();
  pendingBytes_ += pending_.back().Text.size();
  state.held = body.substr(body.size() - hold);
  EnforceBounds(state, &pending_.back());
  return true;
}

bool TMessagePartsReader::ContinueBody(ReadContext& ctx, std::string_view part, bool lastPart) {
  PeerState& state = *ctx.state;
  if (state.mine.empty()) {
    if (lastPart) state.held = part.substr(part.size() - PartialHeaderSuffix(part));
    return true;
  }
  auto it = state.mine.front();
  const size_t length = static_cast<size_t>(it->Length);
  const size_t need = length - it->Text.size();
  if (part.size() >= need) {
    // The counters hold what was pending, not the bytes that complete it now.
    const size_t counted = it->Text.size();
    MakeRoom(it->Text, need, length);
    it->Text.append(part.substr(0, need));
    std::string body = std::move(it->Text);
    ErasePending(state, it, counted);
    if (lastPart) {
      std::string_view excess = part.substr(need);
      state.held = excess.substr(excess.size() - PartialHeaderSuffix(excess));
    }
    while (state.mine.size() > kKeptAfterDelivery) RemovePending(state, state.mine.front());
    return Deliver(ctx, std::move(body));
  }
  const size_t hold = lastPart ? PartialHeaderSuffix(part) : 0;
  MakeRoom(it->Text, part.size() - hold, length);
  it->Text.append(part.substr(0, part.size() - hold));
  state.pendingBytes += part.size() - hold;
  pendingBytes_ += part.size() - hold;
  state.held = part.substr(part.size() - hold);
  EnforceBounds(state, &*it);
  return true;
}

bool TMessagePartsReader::Deliver(ReadContext& ctx, std::string body) {
  try {
    onMessage_(std::move(body), ctx.connection);
  } catch (...) {
    if (!ctx.error) ctx.error = std::current_exception();
  }
  return !ctx.state->dropped;
}

void TMessagePartsReader::RemovePending(PeerState& state, std::list<TSocketMessage>::iterator it) {
  ErasePending(state, it, it->Text.size());
}

void TMessagePartsReader::ErasePending(PeerState& state, std::list<TSocketMessage>::iterator it,
                                       size_t counted) {
  auto mine = std::find(state.mine.begin(), state.mine.end(), it);
  if (mine != state.mine.end()) state.mine.erase(mine);
  state.pendingBytes -= counted;
  pendingBytes_ -= counted;
  pending_.erase(it);
}

// The peer's own oldest give way first; over all peers, the one holding the most does.
void TMessagePartsReader::EnforceBounds(PeerState& state, const TSocketMessage* keep) {
  auto evictOldest = [&](PeerState& victim) {
    for (auto it : victim.mine) {
      if (&*it == keep) continue;
      RemovePending(victim, it);
      return true;
    }
    return false;
  };
  while (state.mine.size() > kMaxPendingMessages || state.pendingBytes > kMaxPendingBytesPerPeer)
    if (!evictOldest(state)) break;
  while (pendingBytes_ > kMaxPendingBytes) {
    PeerState* largest = nullptr;
    for (auto& [key, peer] : peers_)
      if (!largest || peer->pendingBytes > largest->pendingBytes) largest = peer.get();
    if (!largest || !evictOldest(*largest)) break;
  }
}

void TMessagePartsReader::Forget(const PeerKey& key) {
  auto peer = peers_.find(key);
  if (peer == peers_.end()) return;
  PeerState& state = *peer->second;
  while (!state.mine.empty()) RemovePending(state, state.mine.front());
  state.dropped = true;
  peers_.erase(peer);
}

size_t TMessagePartsReader::PendingBytesOf(const std::string& address, int32_t port) const {
  auto peer = peers_.find({address, port});
  return peer == peers_.end() ? 0 : peer->second->pendingBytes;
}

void TMessagePartsReader::DropPeer(const std::string& address, int32_t port) {
  Forget({address, port});
}

size_t TMessagePartsReader::BodyBytesWanted(const std::string& address, int32_t port) const {
  auto peer = peers_.find({address, port});
  if (peer == peers_.end()) return 0;
  const PeerState& state = *peer->second;
  if (state.mine.empty() || !state.held.empty() || !state.queue.empty()) return 0;
  const TSocketMessage& oldest = *state.mine.front();
  return static_cast<size_t>(oldest.Length) - oldest.Text.size();
}

size_t TMessagePartsReader::HeldBytes() const {
  size_t total = 0;
  for (const auto& [key, state] : peers_) total += state->held.size() + state->queuedBytes;
  return total;
}

}  // namespace qw
