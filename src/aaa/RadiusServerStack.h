#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "aaa/RadiusPacket.h"
#include "platform/EventLoop.h"
#include "platform/UdpSocket.h"

namespace qw {

// Decides the requests read in one wake-up of a stack together: Begin before the first of
// them, End after the last. The stack holds their replies until End and sends them only when
// it returns true; when it returns false none is sent and none is cached, so that their
// retransmissions are decided again. Called on the stack's loop thread.
class TRadiusBatch {
 public:
  virtual ~TRadiusBatch() = default;
  virtual void Begin() = 0;
  virtual bool End() = 0;
};

// A RADIUS server endpoint on one UDP port of an event loop: each request that passes the
// checks below reaches the owner's request event as a packet, and the owner answers through
// SendReply, SendAccessReject or SendAccessChallenge. The stack keeps no state between
// requests beyond the short reply cache that answers retransmissions.
//
// Checks on arrival, each drop counted by reason and logged once per sender and burst (the
// senders of one reason past a few only counted, in one line per burst):
// - framing (CheckRadiusDatagram) and datagrams longer than the packet buffer;
// - only request codes (Access-Request, Accounting-Request, Status-Server);
// - Accounting-Request: the request authenticator (RFC 2866 §3);
// - Message-Authenticator (RFC 3579 §3.2) when present, or always on Access-Requests when
//   RequireMessageAuthenticator is set;
// - a retransmission (same sender, port, identifier and authenticator within 10 s) gets the
//   cached reply again and does not reach the owner twice; a request the owner left
//   unanswered is not kept, so its retransmission reaches the owner again.
// Every reply carries a Message-Authenticator, first, and the request's Proxy-State attributes.
// The replies to the requests read in one wake-up (at most kBatchSize, or what arrives in the
// batch's time) leave together at its end, once the owner's batch, if it has one, is stored.
//
// Used on the loop's thread only (construction and destruction included).
class TRadiusServerStack {
 public:
  using RequestEvent = std::function<void(TRadiusPacket& request, const std::string& sender)>;

  static constexpr const char* kDefaultRejectMessage = "Error : wrong username or password";
  static constexpr std::chrono::seconds kReplyCacheTime{10};
  // A batch ends at this many datagrams, or once it has taken its time (kBatchTime unless
  // set): what waits beyond goes to the next wake-up.
  static constexpr int kBatchSize = 64;
  static constexpr std::chrono::milliseconds kBatchTime{4};

  TRadiusServerStack(EventLoop& loop, std::string secret, std::string serverName, uint16_t port,
                     std::string bindAddress = "0.0.0.0");
  ~TRadiusServerStack();
  TRadiusServerStack(const TRadiusServerStack&) = delete;
  TRadiusServerStack& operator=(const TRadiusServerStack&) = delete;

  // Binding failures raise std::system_error naming the port.
  void SetActive(bool on);
  bool Active() const { return socket_ != nullptr; }
  uint16_t Port() const { return port_; }
  // The bound port (differs from Port() when it was 0).
  uint16_t LocalPort() const;
  const std::string& ServerName() const { return serverName_; }

  void SetOnRequest(RequestEvent onRequest) { onRequest_ = std::move(onRequest); }
  void SetRejectMessage(std::string text) { rejectMessage_ = std::move(text); }
  const std::string& RejectMessage() const { return rejectMessage_; }
  void SetRequireMessageAuthenticator(bool on) { requireMessageAuthenticator_ = on; }
  // The owner's batch, or nullptr (each reply goes out as it is made); not owned.
  void SetBatch(TRadiusBatch* batch) { batch_ = batch; }
  void SetBatchTime(std::chrono::milliseconds time) { batchTime_ = time; }

  // One datagram as received from sender (the UDP watch calls it; tests may too).
  void ReadHandler(const uint8_t* data, size_t size, bool truncated, const TUdpEndpoint& from);

  void SendReply(TRadiusPacket& reply);
  void SendAccessReject(const TRadiusPacket& request, const std::string& text);
  void SendAccessChallenge(const TRadiusPacket& request);
  // The User-Password at passwordCursor against expected, without regard to case.
  bool CheckPAP(TRadiusPacket& request, std::string_view expected, bool silent,
                const TRadiusAttribute& passwordCursor);
  // CHAP (RFC 1994 as carried by RFC 2865 §5.3); without CHAP-Challenge the request
  // authenticator is the challenge (RFC 2865 §2.2).
  bool CheckCHAP(TRadiusPacket& request, std::string_view expected, bool silent);
  static bool GetAccountingKeys(TRadiusPacket& packet, std::string& userName,
                                std::string& sessionId);

  struct TCounters {
    uint64_t Received = 0;
    uint64_t Handled = 0;
    uint64_t Dropped = 0;
    uint64_t Retransmissions = 0;
  };
  const TCounters& Counters() const { return counters_; }
  const TRadiusSecret& Secret() const { return secret_; }

 private:
  using TRequestKey = std::tuple<uint32_t, uint16_t, uint8_t, TRadiusAuthenticator>;
  struct TCachedReply {
    std::chrono::steady_clock::time_point At;
    std::string Bytes;  // empty while the request is being handled
  };
  // A reply made inside a batch, sent when the batch is stored.
  struct THeldReply {
    TUdpEndpoint To;
    TRequestKey Key;
    std::string Bytes;
  };

  void OnReadable();
  void Drop(std::string_view reason, const TUdpEndpoint& from);
  void PurgeReplyCache(std::chrono::steady_clock::time_point now);
  // Sends the held replies and caches them, or forgets them and their requests.
  void EndBatch(bool stored);

  EventLoop& loop_;
  TRadiusSecret secret_;
  std::string serverName_;
  uint16_t port_;
  std::string bindAddress_;
  std::string rejectMessage_ = kDefaultRejectMessage;
  bool requireMessageAuthenticator_ = false;
  RequestEvent onRequest_;
  TRadiusBatch* batch_ = nullptr;
  std::chrono::milliseconds batchTime_ = kBatchTime;
  bool holding_ = false;
  std::vector<THeldReply> held_;

  std::unique_ptr<TUdpSocket> socket_;
  std::unique_ptr<EventLoop::FdWatch> watch_;
  std::map<TRequestKey, TCachedReply> replyCache_;
  // The cached requests in the order they came, so that a purge looks only at the
  // expired ones instead of walking the whole cache on every request.
  std::deque<std::pair<std::chrono::steady_clock::time_point, TRequestKey>> cacheOrder_;
  TCounters counters_;
  TLogBursts dropLog_;
};

}  // namespace qw
