#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/LogBursts.h"
#include "aaa/SipMessage.h"
#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"
#include "platform/UdpSocket.h"
#include "sessions/FailureThrottle.h"

namespace qw {

class TConnectionManager;
class TConnectedUser;
class TGestorePostazioni;

// The registration account that the settings carry until the shop sets its own.
inline constexpr const char* kDefaultSipAccount = "59086";

// Where the engine's datagrams go: its UDP socket, or a test's recorder.
class TSipTransport {
 public:
  virtual ~TSipTransport() = default;
  virtual void Send(const TUdpEndpoint& to, std::string_view bytes) = 0;
};

// The shop's SIP registrar and stateless proxy on UDP 5060: it registers the phones,
// routes their calls to a carrier by the rate tables, signs them with the carrier's
// account and starts and ends the billing of the call in the caller's session. What a call
// needs between messages lives in the session; the engine keeps only its keys.
//
// Hardened beyond a plain stateless proxy:
// - its Via branch is derived from the arriving request (the client's branch, Call-ID,
//   CSeq number and From tag) and signed with a key drawn at start, so that a CANCEL or the
//   ACK of a failure keeps its INVITE's branch; a response is relayed only when its top Via
//   carries a branch that verifies;
// - Max-Forwards 0 is answered 483 and nothing is forwarded; a missing one becomes 70;
// - REGISTER is taken from LAN senders only; with authentication on, the nonces are the
//   server's (time and a signature over time, realm and the phone's address), valid for
//   kNonceLifetime, and realm, user and digest URI must match;
// - requests from outside reach a session only from its carrier's address;
// - a call is routed only by an INVITE that opens it (no To tag), and not while the
//   session's call runs (486); ACK, BYE, CANCEL and every request with a To tag act only
//   within the session's call: its Call-ID and both tags (once answered) must match, else
//   481 (an ACK: dropped); the hang-up is a BYE in that dialog (made of the phone's ACK,
//   or of the ACK the answer calls for until the phone's comes); an answered
//   INVITE of no session's call is not relayed (it could not be billed);
// - a request goes to the call's other end only (the carrier, or the phone), never to a
//   host a Route names; credentials are signed with the carrier's account only when they
//   answer the challenge the carrier itself sent for the call and no Route leads past it,
//   else they are taken out;
// - a REGISTER changes Workstations only once accepted; failed digests go through the
//   login throttle per address and per account (a throttled try is refused as a wrong
//   one); new phone rows are at most kNewPhoneRowsPerMinute (then 503 and Retry-After).
// Malformed datagrams are dropped, counted and logged once per burst.
//
// Threads: the main loop's. Each datagram takes ServerLock; HangUp is called by a caller
// that holds ServerLock. SetActive and ApplyPorts must be called without ServerLock held
// from any other thread: closing the socket waits for a handler in flight, which takes it.
class TSipEngine {
 public:
  static constexpr uint16_t kStandardPort = 5060;
  static constexpr const char* kRealm = "sip.quaywise.local";
  static constexpr int64_t kNonceLifetimeSeconds = 300;
  // Phones that register for the first time, of all addresses together: a LAN host that
  // registers from ever new addresses cannot pile rows up.
  static constexpr int32_t kNewPhoneRowsPerMinute = 20;

  struct TOptions {
    EventLoop* Loop = nullptr;  // where the socket is watched; none: no socket (tests)
    uint16_t Port = kStandardPort;
    std::string BindAddress = "0.0.0.0";
    std::string HostName;                        // the engine's own address as the phones reach it
    TGestorePostazioni* Workstations = nullptr;  // records the phones' registrations
    TSipTransport* Transport = nullptr;          // none: the socket
  };

  struct TCounters {
    uint64_t Received = 0;
    uint64_t Malformed = 0;
    uint64_t Refused = 0;  // hostile or unwanted: foreign Via, strangers, outside REGISTER
  };

  TSipEngine(TConnectionManager& manager, TOptions options);
  ~TSipEngine();
  TSipEngine(const TSipEngine&) = delete;
  TSipEngine& operator=(const TSipEngine&) = delete;

  // Opens or closes the socket; a port in use is logged "Port <n> in use !" and left off.
  void SetActive(bool on);
  bool Active() const { return socket_ != nullptr; }
  uint16_t LocalPort() const { return socket_ ? socket_->LocalPort() : 0; }
  // After the settings were applied again: the socket follows UsaVoip. Caller does not hold
  // ServerLock (see above).
  void ApplyPorts(bool usaVoip);

  // One datagram from sender. Takes ServerLock.
  void ReadHandler(std::string_view datagram, const TUdpEndpoint& from);

  // Ends the session's call from the server side: the kept ACK made into a BYE to the
  // carrier. Caller holds ServerLock.
  void HangUp(TConnectedUser& session);

  // Routing and rating of a dialled number under a VoIP rate (see SipRouting.cpp); reads
  // the database. Caller holds ServerLock.
  static bool RouteAndRate(const std::string& number, int32_t idVoIPRate, TVoipProvider& carrier,
                           TInfoTariffaVoIP& rate);
  // A prepaid session (mode 1) needs the step's or the answer's price left.
  static bool HasCreditForCall(const TConnectedUser& session);

  // Date headers and every ";user=phone" URI parameter taken out; the body never.
  static void CleanIncomingText(TSipMessage& message);

  // Nonce minted for a phone at a time (seconds), and its check: 0 good, 1 late, -1 forged.
  std::string MintNonce(int64_t seconds, std::string_view phoneAddress) const;
  int CheckNonce(std::string_view nonce, int64_t nowSeconds, std::string_view phoneAddress) const;
  // Our branch for an arriving request (or the one a response's second Via was given).
  std::string BranchFor(std::string_view clientBranch, std::string_view callId, uint32_t cseq,
                        std::string_view fromTag) const;

  const TCounters& Counters() const { return counters_; }
  const std::string& HostName() const { return hostName_; }

 private:
  struct TSender {
    TUdpEndpoint Endpoint;
    std::string Address;
    bool Lan = false;
  };

  void OnReadable();
  void Handle(std::string_view text, const TSender& sender);
  void ProcessRequest(TSipMessage& request, const TSender& sender);
  void ProcessResponse(TSipMessage& response, const TSender& sender);
  // How a REGISTER's credentials fared.
  enum class TDigestVerdict {
    kAccepted,
    kLate,      // right, on a nonce past its lifetime: challenged again with stale=true
    kWrong,     // on a nonce of ours: a guess that failed, counted by the throttle
    kUnusable,  // unreadable, or not on a nonce of ours for this address: proves nothing
    kThrottled,
  };

  void ProcessRegister(TSipMessage& request, const TSender& sender);
  TDigestVerdict JudgeDigest(const TSipMessage& request, const TSender& sender);
  // Records an accepted registration; false when it would add a phone row beyond the bound.
  bool RecordRegistration(const TSipMessage& request, const TSender& sender);
  bool WithinTheCall(const TSipMessage& request, const TConnectedUser& session,
                     const TSender& sender, bool opening);
  TConnectedUser* FindCallerSession(const TSipMessage& request, const TSender& sender);
  TConnectedUser* FindSessionByCallId(const std::string& callId) const;
  bool FromCarrier(const TConnectedUser& session, const TSender& sender) const;
  bool PrepareCall(TSipMessage& invite, TConnectedUser& session);
  static std::string AckOfAnswer(const TSipMessage& answer, const TVoipProvider& carrier);
  void KeepCarrierChallenge(const TSipMessage& response, TConnectedUser& session,
                            const TSender& sender);
  void RewriteForCarrier(TSipMessage& request, TConnectedUser& session, bool towardsCarrier);
  void SignForCarrier(TSipMessage& request, const char* header, const TConnectedUser& session);
  // The first Route entry that is not this proxy's own; nothing when there is none.
  std::optional<TSipUri> RouteBeyondUs(const TSipMessage& request,
                                       const TConnectedUser& session) const;
  bool IsOwnRoute(const TSipUri& uri, const TConnectedUser& session) const;
  bool AddProxyVia(TSipMessage& request, TConnectedUser& session);
  void ForwardRequest(TSipMessage& request, TConnectedUser& session, const TSender& sender);
  void SendToPhone(const TSipMessage& message, const TConnectedUser& session);
  void Answer(const TSipMessage& request, int code, std::string_view reason, const TSender& sender);
  uint16_t ViaPort() const;
  void Send(const TUdpEndpoint& to, const std::string& text);
  void Refuse(std::string_view why, const TSender& sender);
  void Malformed(std::string_view why, const TSender& sender);
  std::string Sign(std::string_view text) const;

  TConnectionManager& manager_;
  TOptions options_;
  std::string hostName_;
  std::array<uint8_t, 32> key_{};
  std::unique_ptr<TUdpSocket> socket_;
  std::unique_ptr<EventLoop::FdWatch> watch_;
  TFailureThrottle newPhoneRows_;  // under ServerLock
  TCounters counters_;
  TLogBursts log_;
};

// The program's SIP engine, made by the engine start when UsaVoip is on.
extern ProgramInstance<TSipEngine> SipEngine;

}  // namespace qw
