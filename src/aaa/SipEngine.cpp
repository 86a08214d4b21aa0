#include "aaa/SipEngine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "aaa/SipDigest.h"
#include "datastore/DbQuery.h"
#include "datastore/RateInForce.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/Random.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/LoginThrottle.h"

namespace qw {

ProgramInstance<TSipEngine> SipEngine("SipEngine");

namespace {

constexpr std::chrono::seconds kLogWindow{60};
constexpr size_t kMinimumText = 10;
constexpr uint32_t kDefaultMaxForwards = 70;
// A nonce minted a little in the future of this clock (another clock reading) is fine.
constexpr int64_t kNonceSlackSeconds = 30;
constexpr const char* kBranchCookie = "z9hG4bK";

const TServerConfig& Config() {
  static const TServerConfig defaults;
  const TServerConfig* config = ServerConfig.TryGet();
  return config ? *config : defaults;
}

bool IsLanAddress(std::string_view address) {
  return address.starts_with("192.168.") || address.starts_with("10.");
}

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t NowSeconds() {
  return static_cast<int64_t>(std::floor(Now() * kSecondsPerDay));
}

std::string ExceptionName(const std::exception& e) {
  return typeid(e).name();
}

std::string TagOf(const std::optional<TSipNameAddr>& value) {
  return value ? value->Tag() : std::string();
}

// Whether a request is of the session's call: its Call-ID, the phone's tag, and once the
// call was answered the carrier's tag. Only an INVITE (retransmitted) and a CANCEL may come
// without the carrier's tag, and neither ends the call.
bool OfTheCall(const TSipMessage& request, const TVoIPCall& call, bool fromPhone) {
  if (call.CallID.empty() || request.CallId() != call.CallID) return false;
  const std::string from = TagOf(request.From());
  const std::string to = TagOf(request.To());
  const std::string& phoneTag = fromPhone ? from : to;
  const std::string& carrierTag = fromPhone ? to : from;
  if (phoneTag != call.FromTag) return false;
  if (call.ToTag.empty() || carrierTag == call.ToTag) return true;
  const TSipMethod method = request.MethodId();
  return fromPhone && carrierTag.empty() &&
         (method == TSipMethod::kInvite || method == TSipMethod::kCancel);
}

// Requests that act within a call: they must be of the session's call.
bool InDialog(const TSipMessage& request, bool fromPhone) {
  if (!fromPhone) return true;  // from outside a session is found by its call alone
  const TSipMethod method = request.MethodId();
  return method == TSipMethod::kAck || method == TSipMethod::kBye ||
         method == TSipMethod::kCancel || !TagOf(request.To()).empty();
}

bool SameHost(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoreCase(a, b);
}

TFailureThrottle::TTime ProgramTime() {
  return TFailureThrottle::TTime(std::llround(Now() * kMillisecondsPerDay));
}

// The throttle's keys of a REGISTER's digest: the phone's address, and the account.
std::string ThrottleSource(std::string_view address) {
  return "peer:" + std::string(address);
}
std::string ThrottleAccount(std::string_view user) {
  return "sip:" + std::string(user);
}

// The host of a name-addr header set to host (and its user to user when not empty).
void SetNameAddrHost(TSipMessage& message, const char* name, const std::string& host,
                     const std::string* user = nullptr) {
  std::optional<TSipNameAddr> value =
      std::string_view(name) == "From" ? message.From() : message.To();
  if (!value || value->Star) return;
  value->Uri.Host = host;
  if (user) value->Uri.User = *user;
  message.SetHeader(name, value->ToText());
}

}  // namespace

TSipEngine::TSipEngine(TConnectionManager& manager, TOptions options)
    : manager_(manager),
      options_(std::move(options)),
      hostName_(options_.HostName.empty() ? std::string("127.0.0.1") : options_.HostName),
      newPhoneRows_({kNewPhoneRowsPerMinute, std::chrono::minutes(1), std::chrono::minutes(1), 1}),
      log_(kLogWindow, [](const std::string& line) { LogQuietly(line, kLogNotice); }) {
  RandomBytes(key_.data(), key_.size());
}

TSipEngine::~TSipEngine() {
  SetActive(false);
}

void TSipEngine::SetActive(bool on) {
  if (!on) {
    watch_.reset();
    socket_.reset();
    return;
  }
  if (socket_ || !options_.Loop) return;
  try {
    auto socket =
        std::make_unique<TUdpSocket>(TUdpSocket::Bind(options_.BindAddress, options_.Port));
    watch_ = std::make_unique<EventLoop::FdWatch>(
        *options_.Loop, socket->Fd(), EventLoop::kReadable, [this](uint32_t) { OnReadable(); });
    socket_ = std::move(socket);
  } catch (const std::system_error&) {
    LogQuietly("Port " + std::to_string(options_.Port) + " in use !", kLogError);
  }
}

void TSipEngine::ApplyPorts(bool usaVoip) {
  SetActive(false);
  if (usaVoip) SetActive(true);
}

void TSipEngine::OnReadable() {
  std::string buffer(sip::kMaxDatagram + 1, '\0');
  // A bounded batch per wake-up, so that a busy port cannot starve the loop.
  for (int i = 0; i < 64 && socket_; ++i) {
    auto d = socket_->Receive(buffer.data(), buffer.size());
    if (!d) return;
    if (d->Truncated) continue;
    ReadHandler(std::string_view(buffer.data(), d->Size), d->From);
  }
}

void TSipEngine::ReadHandler(std::string_view datagram, const TUdpEndpoint& from) {
  ++counters_.Received;
  if (datagram.size() < kMinimumText) return;  // keep-alives
  TSender sender{from, from.AddressText(), false};
  sender.Lan = IsLanAddress(sender.Address);
  if (RemoteLogWanted(kTraceSip))
    RemoteLog("SIP from " + from.Text() + "\r\n" + std::string(datagram), kTraceSip);
  TSipParseResult parsed = ParseSipDatagram(datagram);
  switch (parsed.Verdict()) {
    case TSipVerdict::kHandle:
      break;
    case TSipVerdict::kAnswerBadRequest:
      Malformed(SipMalformedText(parsed.Reason), sender);
      Send(from, MakeSipResponse(parsed.Message, 400, "Bad Request").ToText());
      return;
    case TSipVerdict::kDrop:
      Malformed(SipMalformedText(parsed.Reason), sender);
      return;
  }
  TSipMessage& message = parsed.Message;
  CleanIncomingText(message);
  ServerLockGuard lock(ServerLock());
  if (message.IsRequest()) {
    try {
      ProcessRequest(message, sender);
    } catch (const std::exception& e) {
      LogQuietly(" " + ExceptionName(e) + ":" + e.what() +
                     "#MsgInfo : ProcessRequestMessage=" + std::string(datagram),
                 kLogError);
    }
  } else {
    try {
      ProcessResponse(message, sender);
    } catch (const std::exception& e) {
      LogQuietly(" " + ExceptionName(e) + ":" + e.what() +
                     "#MsgInfo : ProcessResponseMessage=" + std::string(datagram),
                 kLogError);
    }
  }
}

void TSipEngine::CleanIncomingText(TSipMessage& message) {
  message.RemoveHeaders("Date");
  message.RemoveUriParameter("user", "phone");
}

// --- requests -------------------------------------------------------------------------

void TSipEngine::ProcessRequest(TSipMessage& request, const TSender& sender) {
  const TSipMethod method = request.MethodId();
  const bool ack = method == TSipMethod::kAck;
  if (method == TSipMethod::kSubscribe) return;
  if (method == TSipMethod::kRegister) {
    // Internet hosts would add phone rows.
    if (!sender.Lan) return Refuse("REGISTER from outside", sender);
    return ProcessRegister(request, sender);
  }
  if (request.HasHeader("Max-Forwards") && request.MaxForwards().value_or(1) == 0) {
    if (!ack) Answer(request, 483, "Too Many Hops", sender);
    return;
  }
  TConnectedUser* session = FindCallerSession(request, sender);
  if (!session) {
    if (!ack) Answer(request, 401, "Unauthorized", sender);
    return;
  }
  TVoIPCall& call = session->VoIP;
  const bool opening = sender.Lan && method == TSipMethod::kInvite && TagOf(request.To()).empty();
  if (!WithinTheCall(request, *session, sender, opening)) return;
  if (method == TSipMethod::kInvite) {
    TSipMessage trying = MakeSipResponse(request, 100, "Trying");
    if (auto via = request.TopVia()) {
      SetNameAddrHost(trying, "To", via->Host);
      SetNameAddrHost(trying, "From", via->Host, &call.FromAddress);
    }
    Send(sender.Endpoint, trying.ToText());
    // A re-INVITE (To tag), or the running call's INVITE again, refreshes the call it
    // belongs to: no new route, no new port.
    if (opening && !call.TelefonataInCorso) PrepareCall(request, *session);
  }
  if (!call.CallAuthorized ||
      (Config().RichiediRegistrazionePerTelefonare && !session->IsSIPRegistered())) {
    if (!ack) Answer(request, 401, "Unauthorized", sender);
    return;
  }
  std::optional<TSipMessage> cancelOk;
  if (method == TSipMethod::kCancel) {
    cancelOk = MakeSipResponse(request, 200, "OK");
    SetNameAddrHost(*cancelOk, "To", hostName_);
    SetNameAddrHost(*cancelOk, "From", hostName_, &call.FromAddress);
  }
  // The hang-up is made of the answered dialog's own ACK.
  if (ack && sender.Lan && !call.ToTag.empty()) call.AckText = request.ToText();
  if (method == TSipMethod::kInvite || method == TSipMethod::kCancel || ack) {
    RewriteForCarrier(request, *session, sender.Lan);
  } else if (method == TSipMethod::kBye && call.TelefonataInCorso) {
    session->EndVoIPCall();
  }
  if (!AddProxyVia(request, *session)) return Malformed("Via not readable", sender);
  if (method == TSipMethod::kInvite) {
    request.InsertHeader("Record-Route", "<sip:" + session->GetVoIPPublicAddress() + ":" +
                                             std::to_string(ViaPort()) + ";lr=on>");
  }
  if (cancelOk) SendToPhone(*cancelOk, *session);
  ForwardRequest(request, *session, sender);
}

// Requests that would act on another call than the session's are answered here and go no
// further: a new call while one runs (one call at a time: it would take over the running
// call's route and rate) gets 486, a request of another dialog 481 (an ACK nothing).
bool TSipEngine::WithinTheCall(const TSipMessage& request, const TConnectedUser& session,
                               const TSender& sender, bool opening) {
  if (OfTheCall(request, session.VoIP, sender.Lan)) return true;
  if (opening) {
    if (!session.VoIP.TelefonataInCorso) return true;
    Answer(request, 486, "Busy Here", sender);
    return false;
  }
  if (!InDialog(request, sender.Lan)) return true;
  Refuse("a request of another call", sender);
  if (request.MethodId() != TSipMethod::kAck)
    Answer(request, 481, "Call/Transaction Does Not Exist", sender);
  return false;
}

TConnectedUser* TSipEngine::FindCallerSession(const TSipMessage& request, const TSender& sender) {
  if (sender.Lan) {
    const int index = manager_.IndexOfIP(sender.Address);
    if (index < 0) return nullptr;
    TConnectedUser& s = manager_.Session(index);
    const int kind = s.ConncectionType;
    return kind == 0 || kind == 2 || kind == 3 ? &s : nullptr;
  }
  TConnectedUser* s = FindSessionByCallId(request.CallId());
  if (!s) return nullptr;
  // By Call-ID alone anyone could stop the billing while the carrier leg goes on.
  if (FromCarrier(*s, sender)) return s;
  Refuse("a request for a call from an address not its carrier's", sender);
  return nullptr;
}

bool TSipEngine::FromCarrier(const TConnectedUser& session, const TSender& sender) const {
  try {
    const TUdpEndpoint carrier = ResolveUdpEndpoint(session.VoIP.Provider.Address, 0);
    return carrier.Address == sender.Endpoint.Address;
  } catch (const std::exception&) {
    return false;
  }
}

TConnectedUser* TSipEngine::FindSessionByCallId(const std::string& callId) const {
  if (callId.empty()) return nullptr;
  for (int i = 0; i < manager_.Count(); ++i)
    if (manager_.Session(i).VoIP.CallID == callId) return &manager_.Session(i);
  return nullptr;
}

bool TSipEngine::PrepareCall(TSipMessage& invite, TConnectedUser& session) {
  TVoIPCall& call = session.VoIP;
  call.CallAuthorized = false;
  const std::optional<TSipUri> uri = invite.RequestUri();
  call.TelephoneNumber =
      NormalizePhoneNumber(uri ? uri->User : std::string(), Config().PrefissoInternazionale);
  const int32_t rate = GetCurrentVoIPRate(call.IDVoIPWeeklyRatePlan);
  bool allowed = RouteAndRate(call.TelephoneNumber, rate, call.Provider, call.Tariffa);
  if (invite.CallId() != call.CallID) {
    // Another call: nothing of the last one's dialog carries over.
    call.CallID = invite.CallId();
    call.ToTag.clear();
    call.CarrierChallenge.clear();
    call.AckText.clear();
  }
  call.FromTag = TagOf(invite.From());
  const auto contacts = invite.Contacts();
  call.ContactPort = contacts && !contacts->empty() ? contacts->front().Uri.PortOr5060() : 5060;
  const auto from = invite.From();
  call.FromAddress = from ? from->Uri.User : std::string();
  if (allowed) allowed = HasCreditForCall(session);
  call.CallAuthorized = allowed;
  if (Config().NATTraversal) invite.MasqueradeForNat(session.GetVoIPPublicAddress());
  return allowed;
}

void TSipEngine::RewriteForCarrier(TSipMessage& request, TConnectedUser& session,
                                   bool towardsCarrier) {
  const TVoipProvider& carrier = session.VoIP.Provider;
  std::optional<TSipUri> uri = request.RequestUri();
  if (uri && !uri->Host.empty()) {
    if (uri->Host == hostName_) {
      uri->Host = carrier.Address;
      request.SetRequestUri(*uri);
    }
    SetNameAddrHost(request, "To", carrier.Address);
    SetNameAddrHost(request, "From", carrier.Address, &carrier.UserName);
  }
  // The carrier's requests go to the phone: nothing of ours is signed for it.
  if (!towardsCarrier) return;
  for (const char* header : {"Proxy-Authorization", "Authorization"}) {
    if (!request.HasHeader(header)) continue;
    SignForCarrier(request, header, session);
    break;
  }
}

// The phone answers the carrier's challenge with any password; the proxy signs the answer
// with the carrier's account. Only an answer to the challenge the carrier sent for this
// call is signed (a nonce the phone chose would make the proxy an oracle of the carrier's
// password), and only when no Route takes the request on past the carrier. Credentials
// that are not signed are taken out: the carrier would count them against its account.
void TSipEngine::SignForCarrier(TSipMessage& request, const char* header,
                                const TConnectedUser& session) {
  const TVoIPCall& call = session.VoIP;
  const TVoipProvider& carrier = call.Provider;
  TSipDigestParse digest = ParseSipDigest(request.HeaderValue(header).value_or(""));
  const TSipDigestParse challenge = ParseSipDigest(call.CarrierChallenge);
  const std::optional<TSipUri> next = RouteBeyondUs(request, session);
  const char* why = nullptr;
  if (digest.Refusal != TSipDigestRefusal::kNone) {
    why = SipDigestRefusalText(digest.Refusal);
  } else if (call.CarrierChallenge.empty() || challenge.Refusal != TSipDigestRefusal::kNone ||
             digest.Params.Get("nonce") != challenge.Params.Get("nonce") ||
             digest.Params.Get("realm") != challenge.Params.Get("realm")) {
    why = "not an answer to the carrier's challenge";
  } else if (next && !(SameHost(next->Host, carrier.Address) &&
                       next->PortOr5060() == static_cast<uint16_t>(carrier.Port))) {
    why = "a Route leads past the carrier";
  }
  if (!why) {
    TSipDigestParams& p = digest.Params;
    if (challenge.Params.Has("opaque")) p.Set("opaque", challenge.Params.Get("opaque"), true);
    // The digest URI is where the request goes: the carrier's Route, else the Request-URI.
    p.Set("uri", next ? next->ToText() : request.RequestUriText(), true);
    if (SignSipDigest(p, carrier.UserName, request.Method(), carrier.Password) ==
        TSipDigestRefusal::kNone) {
      request.SetHeader(header, p.ToText());
      return;
    }
    why = "not signable";
  }
  request.RemoveHeaders(header);
  log_.Note("SIP credentials not signed",
            std::string("SIP credentials of a call not signed for the carrier: ") + why);
}

std::optional<TSipUri> TSipEngine::RouteBeyondUs(const TSipMessage& request,
                                                 const TConnectedUser& session) const {
  const auto routes = request.Routes();
  if (!routes || routes->empty()) return std::nullopt;
  const TSipUri& first = routes->front().Uri;
  if (!IsOwnRoute(first, session)) return first;
  if (routes->size() > 1) return (*routes)[1].Uri;
  return std::nullopt;
}

bool TSipEngine::IsOwnRoute(const TSipUri& uri, const TConnectedUser& session) const {
  return uri.Host == session.GetVoIPPublicAddress() || uri.Host == hostName_;
}

uint16_t TSipEngine::ViaPort() const {
  return socket_ ? socket_->LocalPort() : options_.Port;
}

bool TSipEngine::AddProxyVia(TSipMessage& request, TConnectedUser& session) {
  std::optional<TSipVia> top = request.TopVia();
  const std::optional<TSipCSeq> cseq = request.CSeq();
  if (!top || !cseq) return false;
  const auto from = request.From();
  const std::string branch =
      BranchFor(top->Branch(), request.CallId(), cseq->Number, from ? from->Tag() : "");
  if (request.MethodId() == TSipMethod::kInvite) session.VoIP.ViaBranch = branch;
  TSipVia own;
  own.Version = top->Version;
  own.Transport = top->Transport;
  own.Host = session.GetVoIPPublicAddress();
  own.Port = ViaPort();
  own.Params.Set("branch", branch);
  request.RemoveHeaders("Via");
  request.InsertHeader("Via", top->ToText());
  request.InsertHeader("Via", own.ToText());
  const std::optional<uint32_t> hops = request.MaxForwards();
  request.SetMaxForwards(hops ? *hops - 1 : kDefaultMaxForwards);
  return true;
}

void TSipEngine::ForwardRequest(TSipMessage& request, TConnectedUser& session,
                                const TSender& sender) {
  // Our own entry of the route set goes. The request then goes to the call's other end
  // only: a Route that names another host stays for the carrier to judge, and is never
  // followed from here (a phone could send anything anywhere in the carrier's name).
  if (auto routes = request.Routes(); routes && !routes->empty()) {
    if (IsOwnRoute(routes->front().Uri, session)) request.RemoveFirstValue("Route");
  }
  const TVoipProvider& carrier = session.VoIP.Provider;
  if (sender.Lan) {
    Send(ResolveUdpEndpoint(carrier.Address, static_cast<uint16_t>(carrier.Port)),
         request.ToText());
    return;
  }
  std::optional<TSipUri> uri = request.RequestUri();
  const std::string user = uri ? uri->User : std::string();
  if (uri && uri->IsSip()) {
    uri->Host = hostName_;
    uri->Port = static_cast<uint16_t>(session.VoIP.ContactPort);
    request.SetRequestUri(*uri);
  }
  SetNameAddrHost(request, "From", hostName_);
  const std::string phone = session.ComputerName.empty() ? session.IP : session.ComputerName;
  SetNameAddrHost(request, "To", phone, &user);
  SendToPhone(request, session);
}

void TSipEngine::SendToPhone(const TSipMessage& message, const TConnectedUser& session) {
  const uint16_t port = session.VoIP.ContactPort > 0
                            ? static_cast<uint16_t>(session.VoIP.ContactPort)
                            : kStandardPort;
  Send(ResolveUdpEndpoint(session.IP, port), message.ToText());
}

// --- responses ------------------------------------------------------------------------

void TSipEngine::ProcessResponse(TSipMessage& response, const TSender& sender) {
  const std::optional<std::vector<TSipVia>> vias = response.Vias();
  const std::optional<TSipCSeq> cseq = response.CSeq();
  if (!vias || vias->size() < 2 || !cseq) return Refuse("a response not through us", sender);
  const auto from = response.From();
  const std::string expected =
      BranchFor((*vias)[1].Branch(), response.CallId(), cseq->Number, from ? from->Tag() : "");
  if (!SameText(expected, vias->front().Branch()))
    return Refuse("a response whose Via is not ours", sender);
  response.RemoveFirstValue("Via");
  TConnectedUser* session = FindSessionByCallId(response.CallId());
  const bool answered = response.IsSuccess() && cseq->Method == "INVITE";
  // A call answered past its session (a logout, or a newer call of the phone) could not
  // be billed: the phone does not get it.
  if (answered && !session) return Refuse("an answered call of no session", sender);
  if (session) KeepCarrierChallenge(response, *session, sender);
  if (session && answered) {
    const std::string publicAddress = session->GetVoIPPublicAddress();
    if (auto routes = response.RecordRoutes()) {
      for (size_t i = 0; i < routes->size(); ++i) {
        TSipNameAddr entry = (*routes)[i];
        if (entry.ToText().find(publicAddress) == std::string::npos) continue;
        entry.Uri.Host = hostName_;
        entry.Uri.Scheme = "sip";
        response.ReplaceValue("Record-Route", i, entry.ToText());
      }
    }
    if (!session->VoIP.TelefonataInCorso) {
      session->VoIP.ToTag = TagOf(response.To());
      // Until the phone's own ACK comes, a hang-up is made of the one the answer calls for.
      session->VoIP.AckText = AckOfAnswer(response, session->VoIP.Provider);
      session->StartVoIPCall();
    }
  }
  if (cseq->Method == "CANCEL") return;  // the proxy answered the CANCEL itself
  const TSipVia& next = (*vias)[1];
  SetNameAddrHost(response, "To", next.Host);
  if (session)
    SetNameAddrHost(response, "From", next.Host, &session->VoIP.FromAddress);
  else
    SetNameAddrHost(response, "From", next.Host);
  const std::string host = next.Received().empty() ? next.Host : next.Received();
  const uint16_t port = next.Rport().value_or(next.Port.value_or(kStandardPort));
  Send(ResolveUdpEndpoint(host, port), response.ToText());
}

// The ACK that the phone sends for an answer (RFC 3261 §13.2.2.4, §12.1.2): to the
// answer's Contact, along the route set its Record-Route gives in reverse, our own entry
// first, with the answer's From, To, Call-ID and CSeq number; Via is the phone's.
std::string TSipEngine::AckOfAnswer(const TSipMessage& answer, const TVoipProvider& carrier) {
  std::string target = "sip:" + carrier.Address + ":" + std::to_string(carrier.Port);
  if (auto contacts = answer.Contacts(); contacts && !contacts->empty() && !contacts->front().Star)
    target = contacts->front().Uri.ToText();
  TSipMessage ack = TSipMessage::MakeRequest("ACK", target);
  for (const std::string& via : answer.HeaderValues("Via")) ack.AddHeader("Via", via);
  for (const char* name : {"From", "To", "Call-ID"})
    if (auto value = answer.HeaderValue(name)) ack.AddHeader(name, *value);
  if (auto cseq = answer.CSeq()) ack.SetCSeq({cseq->Number, "ACK"});
  const std::vector<std::string> routes = answer.HeaderValues("Record-Route");
  for (auto route = routes.rbegin(); route != routes.rend(); ++route)
    ack.AddHeader("Route", *route);
  ack.SetMaxForwards(kDefaultMaxForwards);
  return ack.ToText();
}

void TSipEngine::KeepCarrierChallenge(const TSipMessage& response, TConnectedUser& session,
                                      const TSender& sender) {
  const int code = response.StatusCode();
  if (code != 401 && code != 407) return;
  const char* header = code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
  const std::optional<std::string> challenge = response.HeaderValue(header);
  if (!challenge || !FromCarrier(session, sender)) return;
  session.VoIP.CarrierChallenge = *challenge;
}

// --- registrar ------------------------------------------------------------------------

void TSipEngine::ProcessRegister(TSipMessage& request, const TSender& sender) {
  int code = 200;
  bool stale = false;
  if (Config().UsaAutenticazione) {
    const bool hasCredentials =
        request.HasHeader("Authorization") || request.HasHeader("Proxy-Authorization");
    const TDigestVerdict verdict =
        hasCredentials ? JudgeDigest(request, sender) : TDigestVerdict::kUnusable;
    stale = verdict == TDigestVerdict::kLate;
    if (verdict != TDigestVerdict::kAccepted) code = 401;
  }
  // Only an accepted registration changes the Workstations rows.
  if (code == 200 && !RecordRegistration(request, sender)) code = 503;
  TSipMessage answer = MakeSipResponse(request, code,
                                       code == 200   ? "OK"
                                       : code == 401 ? "Unauthorized"
                                                     : "Service Unavailable");
  if (code == 401) {
    answer.AddHeader(
        "WWW-Authenticate",
        MakeSipDigestChallenge(kRealm, MintNonce(NowSeconds(), sender.Address), "", false, stale)
            .ToText());
  } else if (code == 503) {
    answer.AddHeader("Retry-After", "60");
  } else {
    for (const std::string& contact : request.HeaderValues("Contact"))
      answer.AddHeader("Contact", contact);
  }
  Send(sender.Endpoint, answer.ToText());
}

bool TSipEngine::RecordRegistration(const TSipMessage& request, const TSender& sender) {
  TGestorePostazioni* workstations =
      options_.Workstations ? options_.Workstations : GestorePostazioni.TryGet();
  if (!workstations) return true;
  int64_t expiry = 0;
  if (auto expires = request.Expires()) {
    expiry = *expires;
  } else if (auto contacts = request.Contacts()) {
    for (const TSipNameAddr& c : *contacts) {
      if (!c.Params.Has("expires")) continue;
      const std::string first = contacts->front().Params.Get("expires");
      expiry = first.empty() ? 0 : std::strtoll(first.c_str(), nullptr, 10);
      break;
    }
  }
  const bool newPhone = workstations->FindByIP(sender.Address, kWorkstationPhone, true)->Eof();
  if (newPhone) {
    const TFailureThrottle::TTime now = ProgramTime();
    if (newPhoneRows_.Blocked("all", now)) {
      Refuse("a new phone beyond the phones a minute may add", sender);
      return false;
    }
    newPhoneRows_.Failed("all", now);
  }
  workstations->UpdateSIPRegistration(sender.Address, expiry);
  return true;
}

TSipEngine::TDigestVerdict TSipEngine::JudgeDigest(const TSipMessage& request,
                                                   const TSender& sender) {
  const char* header =
      request.HasHeader("Proxy-Authorization") ? "Proxy-Authorization" : "Authorization";
  const TSipDigestParse digest = ParseSipDigest(request.HeaderValue(header).value_or(""));
  if (digest.Refusal != TSipDigestRefusal::kNone) return TDigestVerdict::kUnusable;
  const TSipDigestParams& p = digest.Params;
  TLoginThrottle& throttle = manager_.Throttle();
  const std::string source = ThrottleSource(sender.Address);
  const std::string account = ThrottleAccount(p.Get("username"));
  if (!throttle.Allowed(source, account)) return TDigestVerdict::kThrottled;
  // Only a nonce of ours for this address lets a guess be judged: anything else proves
  // nothing, and a sender that forged the phone's address cannot hold the phone back.
  const int nonce = CheckNonce(p.Get("nonce"), NowSeconds(), sender.Address);
  if (nonce < 0) return TDigestVerdict::kUnusable;
  const TServerConfig& config = Config();
  if (p.Get("realm") != kRealm || p.Get("username") != config.LoginRegistrazione ||
      p.Get("uri") != request.RequestUriText() ||
      CheckSipDigestResponse(p, request.Method(), config.PasswordRegistrazione) !=
          TSipDigestRefusal::kNone) {
    throttle.Failed(source, account);
    return TDigestVerdict::kWrong;
  }
  if (nonce > 0) return TDigestVerdict::kLate;
  throttle.Succeeded(source, account);
  return TDigestVerdict::kAccepted;
}

std::string TSipEngine::Sign(std::string_view text) const {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  return Hex(mac, 16);
}

std::string TSipEngine::MintNonce(int64_t seconds, std::string_view phoneAddress) const {
  const std::string time = fmt::format("{:x}", seconds);
  return time + "." + Sign(fmt::format("nonce|{}|{}|{}", time, kRealm, phoneAddress));
}

int TSipEngine::CheckNonce(std::string_view nonce, int64_t nowSeconds,
                           std::string_view phoneAddress) const {
  const size_t dot = nonce.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 15) return -1;
  const std::string time(nonce.substr(0, dot));
  if (time.find_first_not_of("0123456789abcdef") != std::string::npos) return -1;
  const std::string expected = Sign(fmt::format("nonce|{}|{}|{}", time, kRealm, phoneAddress));
  if (!SameText(expected, nonce.substr(dot + 1))) return -1;
  const int64_t minted = std::stoll(time, nullptr, 16);
  if (minted > nowSeconds + kNonceSlackSeconds) return -1;
  return nowSeconds - minted > kNonceLifetimeSeconds ? 1 : 0;
}

std::string TSipEngine::BranchFor(std::string_view clientBranch, std::string_view callId,
                                  uint32_t cseq, std::string_view fromTag) const {
  return std::string(kBranchCookie) + "qw" +
         Sign(fmt::format("via|{}|{}|{}|{}", clientBranch, callId, cseq, fromTag));
}

// --- hang-up --------------------------------------------------------------------------

void TSipEngine::HangUp(TConnectedUser& session) {
  const TVoIPCall& call = session.VoIP;
  if (call.AckText.empty()) return;
  TSipParseResult parsed = ParseSipDatagram(call.AckText);
  if (parsed.Verdict() != TSipVerdict::kHandle) return;
  TSipMessage bye = std::move(parsed.Message);
  // Structural: a display name "Ack" stays as it is.
  bye.SetMethod("BYE");
  if (auto cseq = bye.CSeq()) {
    cseq->Number += 1;
    cseq->Method = "BYE";
    bye.SetCSeq(*cseq);
  }
  bye.RemoveFirstValue("Route");
  // A new transaction: a new branch.
  if (auto via = bye.TopVia()) {
    uint8_t random[12];
    RandomBytes(random, sizeof random);
    via->Params.Set("branch", std::string(kBranchCookie) + Hex(random, sizeof random));
    bye.ReplaceValue("Via", 0, via->ToText());
  }
  try {
    Send(ResolveUdpEndpoint(call.Provider.Address, static_cast<uint16_t>(call.Provider.Port)),
         bye.ToText());
  } catch (const std::exception& e) {
    LogQuietly(std::string("SIP hang-up not sent: ") + e.what(), kLogError);
  }
}

// --- sending --------------------------------------------------------------------------

void TSipEngine::Answer(const TSipMessage& request, int code, std::string_view reason,
                        const TSender& sender) {
  Send(sender.Endpoint, MakeSipResponse(request, code, reason).ToText());
}

void TSipEngine::Send(const TUdpEndpoint& to, const std::string& text) {
  if (RemoteLogWanted(kTraceSip)) RemoteLog("SIP to " + to.Text() + "\r\n" + text, kTraceSip);
  if (options_.Transport) {
    options_.Transport->Send(to, text);
  } else if (socket_) {
    socket_->SendTo(to, text);
  }
}

void TSipEngine::Refuse(std::string_view why, const TSender& sender) {
  ++counters_.Refused;
  log_.Note("SIP refused from " + sender.Address,
            fmt::format("SIP: {} from {} refused", why, sender.Endpoint.Text()));
}

void TSipEngine::Malformed(std::string_view why, const TSender& sender) {
  ++counters_.Malformed;
  log_.Note(
      "SIP malformed from " + sender.Address,
      fmt::format("SIP: malformed datagram from {} dropped ({})", sender.Endpoint.Text(), why));
}

}  // namespace qw
