#include "CommonQuaywise/MessagePartsReader.h"

#include <deque>
#include <exception>

#include "CommonQuaywise/MessageFrame.h"

namespace qw {

namespace {
constexpr const char* kTooMuchQueued = "too much data while one of its messages was handled";
}  // namespace

struct TMessagePartsReader::PeerState {
  std::string held;      // bytes kept for the next read (see the header)
  bool busy = false;     // a Feed of this peer is running further up the stack
  bool dropped = false;  // DropPeer (or a bad header) forgot this peer
  std::deque<std::pair<uint64_t, std::string>> queue;  // reads that came in while busy
  size_t queuedBytes = 0;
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
  } else if (!state->dropped && state->held.empty() && state->queue.empty()) {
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
  pending_.push_back(TSocketMessage{std::string(body.substr(0, body.size() - hold)), ctx.address,
                                    ctx.port, static_cast<int32_t>(length)});
  pendingBytes_ += pending_.back().Text.size();
  state.held = body.substr(body.size() - hold);
  EnforceBounds(&pending_.back());
  return true;
}

bool TMessagePartsReader::ContinueBody(ReadContext& ctx, std::string_view part, bool lastPart) {
  PeerState& state = *ctx.state;
  auto it = FirstPendingOf(ctx.address, ctx.port);
  if (it == pending_.end()) {
    if (lastPart) state.held = part.substr(part.size() - PartialHeaderSuffix(part));
    return true;
  }
  const size_t need = static_cast<size_t>(it->Length) - it->Text.size();
  if (part.size() >= need) {
    std::string body = std::move(it->Text);
    pendingBytes_ -= body.size();
    pending_.erase(it);
    body.append(part.substr(0, need));
    if (lastPart) {
      std::string_view excess = part.substr(need);
      state.held = excess.substr(excess.size() - PartialHeaderSuffix(excess));
    }
    while (pending_.size() > kKeptAfterDelivery) RemovePending(pending_.begin());
    return Deliver(ctx, std::move(body));
  }
  const size_t hold = lastPart ? PartialHeaderSuffix(part) : 0;
  it->Text.append(part.substr(0, part.size() - hold));
  pendingBytes_ += part.size() - hold;
  state.held = part.substr(part.size() - hold);
  EnforceBounds(&*it);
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

std::list<TSocketMessage>::iterator TMessagePartsReader::FirstPendingOf(const std::string& address,
                                                                        int32_t port) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->Port == port && it->Address == address) return it;
  return pending_.end();
}

void TMessagePartsReader::RemovePending(std::list<TSocketMessage>::iterator it) {
  pendingBytes_ -= it->Text.size();
  pending_.erase(it);
}

void TMessagePartsReader::EnforceBounds(const TSocketMessage* keep) {
  while (pending_.size() > kMaxPendingMessages || pendingBytes_ > kMaxPendingBytes) {
    auto victim = pending_.begin();
    if (&*victim == keep) ++victim;
    if (victim == pending_.end()) return;
    RemovePending(victim);
  }
}

void TMessagePartsReader::Forget(const PeerKey& key) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (it->Port == key.second && it->Address == key.first) RemovePending(it);
    it = next;
  }
  auto peer = peers_.find(key);
  if (peer == peers_.end()) return;
  peer->second->dropped = true;
  peers_.erase(peer);
}

void TMessagePartsReader::DropPeer(const std::string& address, int32_t port) {
  Forget({address, port});
}

size_t TMessagePartsReader::HeldBytes() const {
  size_t total = 0;
  for (const auto& [key, state] : peers_) total += state->held.size() + state->queuedBytes;
  return total;
}

}  // namespace qw
