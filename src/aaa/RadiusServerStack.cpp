#include "aaa/RadiusServerStack.h"

#include <array>

#include <fmt/format.h>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "platform/AsciiText.h"
#include "sessions/RadiusDecisions.h"

namespace qw {

using namespace radius;

namespace {

// One log line for the first drop from a sender, then one a minute with the count; past a
// few senders of one reason, one count line a minute for all of them.
constexpr std::chrono::seconds kDropLogInterval{60};
constexpr size_t kMaxCachedReplies = 4096;

// A datagram can be any size up to 64 KiB; one byte more than the packet buffer tells a
// datagram that is too long from one that fills it exactly.
constexpr size_t kReceiveBuffer = kBufferSize + 1;

}  // namespace

TRadiusServerStack::TRadiusServerStack(EventLoop& loop, std::string secret, std::string serverName,
                                       uint16_t port, std::string bindAddress)
    : loop_(loop),
      secret_(std::move(secret)),
      serverName_(serverName.empty() ? GetLocalComputerName() : std::move(serverName)),
      port_(port),
      bindAddress_(std::move(bindAddress)),
      dropLog_(kDropLogInterval, [](const std::string& line) { LogQuietly(line, kLogNotice); }) {}

TRadiusServerStack::~TRadiusServerStack() {
  SetActive(false);
}

void TRadiusServerStack::SetActive(bool on) {
  if (!on) {
    watch_.reset();
    socket_.reset();
    held_.clear();
    replyCache_.clear();
    cacheOrder_.clear();
    return;
  }
  if (socket_) return;
  auto socket = std::make_unique<TUdpSocket>(TUdpSocket::Bind(bindAddress_, port_));
  watch_ = std::make_unique<EventLoop::FdWatch>(loop_, socket->Fd(), EventLoop::kReadable,
                                                [this](uint32_t) { OnReadable(); });
  socket_ = std::move(socket);
}

uint16_t TRadiusServerStack::LocalPort() const {
  return socket_ ? socket_->LocalPort() : 0;
}

void TRadiusServerStack::OnReadable() {
  std::array<uint8_t, kReceiveBuffer> buffer;
  const auto until = std::chrono::steady_clock::now() + batchTime_;
  bool begun = false;
  try {
    // A bounded batch per wake-up, so one busy port cannot starve the loop's other work.
    for (int i = 0; i < kBatchSize && socket_; ++i) {
      if (i > 0 && std::chrono::steady_clock::now() >= until) break;
      auto d = socket_->Receive(buffer.data(), buffer.size());
      if (!d) break;
      if (!begun) {
        // The replies of a wake-up leave together at its end: the client wakes once for
        // them, not once per reply between our reads.
        if (batch_) batch_->Begin();
        begun = true;
        holding_ = true;
      }
      ReadHandler(buffer.data(), d->Size, d->Truncated || d->Size > kBufferSize, d->From);
    }
  } catch (...) {
    if (begun) EndBatch(!batch_ || batch_->End());
    throw;
  }
  if (begun) EndBatch(!batch_ || batch_->End());
}

void TRadiusServerStack::EndBatch(bool stored) {
  holding_ = false;
  std::vector<THeldReply> held;
  held.swap(held_);
  for (THeldReply& r : held) {
    auto it = replyCache_.find(r.Key);
    if (!stored) {
      // Not stored, so not answered: the retransmission is decided again.
      if (it != replyCache_.end() && it->second.Bytes.empty()) replyCache_.erase(it);
      continue;
    }
    if (socket_) socket_->SendTo(r.To, r.Bytes);
    if (it != replyCache_.end()) it->second.Bytes = std::move(r.Bytes);
  }
}

void TRadiusServerStack::Drop(std::string_view reason, const TUdpEndpoint& from) {
  ++counters_.Dropped;
  const std::string sender = from.AddressText();
  const std::string prefix = "RADIUS port " + std::to_string(port_) + ": requests dropped ";
  dropLog_.NoteGrouped(
      prefix + "(" + std::string(reason) + ")", prefix + "from " + sender,
      fmt::format("RADIUS port {}: request from {} dropped ({})", port_, from.Text(), reason));
}

void TRadiusServerStack::PurgeReplyCache(std::chrono::steady_clock::time_point now) {
  while (!cacheOrder_.empty() && now - cacheOrder_.front().first > kReplyCacheTime) {
    auto it = replyCache_.find(cacheOrder_.front().second);
    if (it != replyCache_.end() && it->second.At == cacheOrder_.front().first)
      replyCache_.erase(it);
    cacheOrder_.pop_front();
  }
}

void TRadiusServerStack::ReadHandler(const uint8_t* data, size_t size, bool truncated,
                                     const TUdpEndpoint& from) {
  ++counters_.Received;
  if (truncated) return Drop("longer than a packet", from);
  TRadiusMalformed malformed = CheckRadiusDatagram(data, size);
  if (malformed != TRadiusMalformed::kNone) return Drop(RadiusMalformedText(malformed), from);
  uint8_t code = data[0];
  if (code != kAccessRequest && code != kAccountingRequest && code != kStatusServer) {
    return Drop(fmt::format("code {} is not a request", code), from);
  }
  size_t length = static_cast<size_t>(data[2] << 8 | data[3]);
  std::string_view bytes(reinterpret_cast<const char*>(data), length);
  if (code == kAccountingRequest) {
    TRadiusAuthenticator expected = RadiusAuthenticatorOver(bytes, {}, secret_);
    if (!RadiusBytesEqual(expected.data(), data + 4, 16)) {
      return Drop("accounting authenticator does not match the shared secret", from);
    }
  }

  TRadiusPacket request = TRadiusPacket::CreateReceived({}, data, length);
  TRadiusAuthenticator field =
      code == kAccountingRequest ? TRadiusAuthenticator{} : request.GetAuthenticator();
  if (request.HasMessageAuthenticator()) {
    if (!request.CheckMessageAuthenticator(field, secret_)) {
      return Drop("Message-Authenticator does not match the shared secret", from);
    }
  } else if (requireMessageAuthenticator_ && code == kAccessRequest) {
    return Drop("Message-Authenticator missing", from);
  }

  auto now = std::chrono::steady_clock::now();
  PurgeReplyCache(now);
  TRequestKey key{from.Address, from.Port, request.GetIdentifier(), request.GetAuthenticator()};
  if (auto it = replyCache_.find(key); it != replyCache_.end()) {
    ++counters_.Retransmissions;
    if (!it->second.Bytes.empty() && socket_) socket_->SendTo(from, it->second.Bytes);
    return;
  }
  if (replyCache_.size() < kMaxCachedReplies) {
    replyCache_[key] = {now, {}};
    cacheOrder_.emplace_back(now, key);
  }

  TUdpSocket* socket = socket_.get();
  TRadiusReplyBinding binding = [this, socket, from, key](std::string_view reply) {
    if (socket == nullptr || socket_.get() != socket) return;  // switched off meanwhile
    if (holding_) {
      held_.push_back({from, key, std::string(reply)});
      return;
    }
    socket->SendTo(from, reply);
    if (auto it = replyCache_.find(key); it != replyCache_.end()) it->second.Bytes = reply;
  };
  request.SetBinding(std::move(binding));
  request.SetSecret(&secret_);
  ++counters_.Handled;
  const size_t heldBefore = held_.size();
  if (onRequest_) onRequest_(request, from.AddressText());
  // A request left unanswered (a transient failure) is not remembered: its retransmission
  // is decided again instead of being dropped for the cache's whole time.
  if (auto it = replyCache_.find(key);
      it != replyCache_.end() && it->second.Bytes.empty() && held_.size() == heldBefore)
    replyCache_.erase(it);
}

void TRadiusServerStack::SendReply(TRadiusPacket& reply) {
  if (!reply.HasMessageAuthenticator()) reply.AddMessageAuthenticator();
  reply.SendOnBinding(true);
}

void TRadiusServerStack::SendAccessReject(const TRadiusPacket& request, const std::string& text) {
  TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessReject, request, true);
  reply.SetSecret(&secret_);
  TRadiusAttribute cursor;
  // A Reply-Message holds at most 253 bytes; the encoded text is cut at a whole escape.
  std::string message = URLEncodedWithin(text.empty() ? rejectMessage_ : text, kMaxValue);
  if (reply.AddAttribute(kReplyMessage, cursor) == 0) cursor.SetString(message);
  SendReply(reply);
}

void TRadiusServerStack::SendAccessChallenge(const TRadiusPacket& request) {
  TRadiusPacket reply = TRadiusPacket::CreateReply(kAccessChallenge, request, true);
  reply.SetSecret(&secret_);
  TRadiusAttribute cursor;
  if (reply.AddAttribute(kState, cursor) == 0) cursor.SetInteger(0);
  if (reply.AddAttribute(kReplyMessage, cursor) == 0) cursor.SetString("Challenge requested");
  SendReply(reply);
}

bool TRadiusServerStack::CheckPAP(TRadiusPacket& request, std::string_view expected, bool silent,
                                  const TRadiusAttribute& passwordCursor) {
  std::string password;
  if (passwordCursor.GetPassword(password, &secret_) != 0) {
    SendAccessReject(request, rejectMessage_);
    return false;
  }
  std::string a = ascii::LowerCase(password);
  std::string b = ascii::LowerCase(expected);
  bool equal = a.size() == b.size() &&
               RadiusBytesEqual(reinterpret_cast<const uint8_t*>(a.data()),
                                reinterpret_cast<const uint8_t*>(b.data()), a.size());
  if (!equal && !silent) SendAccessReject(request, rejectMessage_);
  return equal;
}

bool TRadiusServerStack::CheckCHAP(TRadiusPacket& request, std::string_view expected, bool silent) {
  TRadiusAttribute cursor;
  if (request.FindAttribute(kChapPassword, cursor) != 0) {
    SendAccessChallenge(request);
    return false;
  }
  std::string response;
  // RFC 2865 §5.3: one ident byte and a 16-byte response.
  if (cursor.GetLength() != 19 || cursor.GetChapResponse(response) != 0) {
    SendAccessReject(request, rejectMessage_);
    return false;
  }
  uint8_t ident = cursor.GetChapIdent();
  std::string challenge;
  if (request.FindAttribute(kChapChallenge, cursor) == 0) {
    if (cursor.GetString(challenge) != 0 || challenge.empty()) {
      SendAccessReject(request, rejectMessage_);
      return false;
    }
  } else {
    TRadiusAuthenticator a = request.GetAuthenticator();
    challenge.assign(reinterpret_cast<const char*>(a.data()), a.size());
  }
  TMD5Context ctx;
  ctx.Update(&ident, 1);
  ctx.Update(expected);
  ctx.Update(challenge);
  TMD5Digest digest = ctx.Final();
  bool equal =
      RadiusBytesEqual(digest.data(), reinterpret_cast<const uint8_t*>(response.data()), 16);
  if (!equal && !silent) SendAccessReject(request, rejectMessage_);
  return equal;
}

bool TRadiusServerStack::GetAccountingKeys(TRadiusPacket& packet, std::string& userName,
                                           std::string& sessionId) {
  auto user = packet.StringAttribute(kUserName);
  auto session = packet.StringAttribute(kAcctSessionId);
  if (!user || !session) return false;
  userName = *user;
  sessionId = *session;
  return true;
}

}  // namespace qw
