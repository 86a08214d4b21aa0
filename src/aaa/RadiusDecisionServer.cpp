#include "aaa/RadiusDecisionServer.h"

#include <cstring>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerPorts.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/DbValue.h"
#include "datastore/dmDBCommon.h"
#include "sessions/SocketsManager.h"

namespace qw {

using namespace radius;

namespace {

std::optional<uint32_t> IntegerAttribute(TRadiusPacket& packet, uint8_t type) {
  TRadiusAttribute a;
  // RFC 2865 §5: an integer is 4 bytes; any other length is not one.
  if (packet.FindAttribute(type, a) != 0 || a.GetLength() != 6) return std::nullopt;
  return a.GetInteger();
}

std::optional<std::string> AddressAttribute(TRadiusPacket& packet, uint8_t type) {
  TRadiusAttribute a;
  if (packet.FindAttribute(type, a) != 0 || a.GetLength() != 6) return std::nullopt;
  const uint32_t address = a.GetAddress();
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<std::string> VendorText(TRadiusPacket& packet, uint32_t vendor, uint8_t type) {
  TRadiusAttribute a;
  std::string text;
  if (packet.FindVendorAttribute(vendor, type, a) != 0 || a.GetVendorString(text) != 0)
    return std::nullopt;
  return text;
}

TRadiusRequestData::TProof ProofOf(TRadiusPacket& request, const TRadiusServerStack& stack) {
  using TProof = TRadiusRequestData::TProof;
  TRadiusAttribute a;
  if (request.FindAttribute(kUserPassword, a) == 0) {
    std::string password;
    return a.GetPassword(password, &stack.Secret()) == 0 ? TProof::kPAP : TProof::kUnreadable;
  }
  if (request.FindAttribute(kChapPassword, a) != 0) return TProof::kNone;
  // RFC 2865 §5.3: one ident byte and a 16-byte response.
  if (a.GetLength() != 19) return TProof::kUnreadable;
  if (request.FindAttribute(kChapChallenge, a) == 0) {
    std::string challenge;
    if (a.GetString(challenge) != 0 || challenge.empty()) return TProof::kUnreadable;
  }
  return TProof::kCHAP;
}

void AddInteger(TRadiusPacket& reply, uint8_t type, const std::optional<uint32_t>& value) {
  TRadiusAttribute a;
  if (value && reply.AddAttribute(type, a) == 0) a.SetInteger(*value);
}

void AddVendorInteger(TRadiusPacket& reply, uint32_t vendor, uint8_t type,
                      const std::optional<uint32_t>& value) {
  TRadiusAttribute a;
  if (!value || reply.AddAttribute(kVendorSpecific, a) != 0) return;
  if (a.SetVendorId(vendor) == 0 && a.SetVendorType(type) == 0) a.SetVendorInteger(*value);
}

void AddVendorText(TRadiusPacket& reply, uint32_t vendor, uint8_t type, const std::string& text) {
  TRadiusAttribute a;
  if (text.empty() || reply.AddAttribute(kVendorSpecific, a) != 0) return;
  if (a.SetVendorId(vendor) == 0 && a.SetVendorType(type) == 0)
    a.SetVendorString(text.substr(0, 247));
}

}  // namespace

TRadiusDecisionServer::TRadiusDecisionServer(EventLoop& loop, TConnectionManager& manager,
                                             TRole role, const std::string& secret, uint16_t port,
                                             const std::string& bindAddress,
                                             std::shared_ptr<TRadiusPeerMemory> peers)
    : manager_(manager),
      role_(role),
      peers_(peers ? std::move(peers) : std::make_shared<TRadiusPeerMemory>()),
      stack_(loop, secret, "", port, bindAddress) {
  stack_.SetOnRequest(
      [this](TRadiusPacket& request, const std::string& sender) { OnRequest(request, sender); });
  // Accounting requests are few writes (a Stop's close has its own transaction): only the
  // logins are grouped.
  if (role_ == TRole::kAuthentication) stack_.SetBatch(this);
}

void TRadiusDecisionServer::Begin() {
  batchLock_.emplace(ServerLock());
  opened_.clear();
  batchTransaction_ = false;
  try {
    if (dmDBCommon.Exists() && dmDBCommon->Connected()) {
      dmDBCommon->Connection().StartTransaction();
      batchTransaction_ = true;
    }
  } catch (const std::exception& e) {
    // Each request then stores its own work, as it would alone.
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + " # RADIUS batch");
  }
}

bool TRadiusDecisionServer::End() {
  bool stored = true;
  if (batchTransaction_) {
    try {
      TDbConnection& c = dmDBCommon->Connection();
      // A reconnection in the middle lost the batch's transaction with the connection.
      if (c.TransactionDepth() != 1) throw EDatabaseError("The batch's transaction was lost");
      c.Commit();
    } catch (const std::exception& e) {
      LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + " # RADIUS batch commit");
      stored = false;
      try {
        // Every level still open goes: nothing of the batch may stay in a transaction.
        if (dmDBCommon.Exists() && dmDBCommon->Connected())
          while (dmDBCommon->Connection().InTransaction()) dmDBCommon->Connection().Rollback();
      } catch (const std::exception&) {
        // Nothing more to undo on the database's side.
      }
      ForgetOpened();
    }
  }
  batchTransaction_ = false;
  opened_.clear();
  batchLock_.reset();
  return stored;
}

void TRadiusDecisionServer::ForgetOpened() {
  for (TSessionHandle handle : opened_) {
    const int index = manager_.IndexOfHandle(handle);
    if (index >= 0) manager_.Remove(index);
  }
  if (!opened_.empty()) NotifyManagers(kSectionsNetwork);
}

TRadiusRequestData TRadiusDecisionServer::Decode(TRadiusPacket& request, const std::string& sender,
                                                 TRadiusServerStack& stack) {
  TRadiusRequestData data;
  data.Code = request.GetCode();
  data.Sender = sender;
  data.UserName = request.StringAttribute(kUserName);
  data.AcctSessionId = request.StringAttribute(kAcctSessionId);
  data.NASIdentifier = request.StringAttribute(kNasIdentifier);
  data.CallingStationId = request.StringAttribute(kCallingStationId);
  data.FramedIPAddress = AddressAttribute(request, kFramedIpAddress);
  data.WISPrLogoffURL = VendorText(request, kVendorWISPr, kWISPrLogoffURL);
  data.AcctStatusType = IntegerAttribute(request, kAcctStatusType);
  data.AcctInputOctets = IntegerAttribute(request, kAcctInputOctets);
  data.AcctOutputOctets = IntegerAttribute(request, kAcctOutputOctets);
  data.AcctInputGigawords = IntegerAttribute(request, kAcctInputGigawords);
  data.AcctOutputGigawords = IntegerAttribute(request, kAcctOutputGigawords);
  data.AcctSessionTime = IntegerAttribute(request, kAcctSessionTime);
  data.EventTimestamp = IntegerAttribute(request, kEventTimestamp);
  // The stack dropped every request whose Message-Authenticator did not match.
  data.MessageAuthenticator = request.HasMessageAuthenticator();
  if (data.Code == kAccountingRequest) {
    // RFC 2866 §3: a digest of the whole request and the secret, which the stack checked.
    const TRadiusAuthenticator a = request.GetAuthenticator();
    data.Fingerprint.assign(reinterpret_cast<const char*>(a.data()), a.size());
  }
  if (data.Code == kAccessRequest) {
    data.Proof = ProofOf(request, stack);
    const bool pap = data.Proof == TRadiusRequestData::TProof::kPAP;
    // Only called for a readable proof, so the checks never answer themselves.
    data.PasswordMatches = [&request, &stack, pap](const std::string& expected) {
      if (!pap) return stack.CheckCHAP(request, expected, true);
      TRadiusAttribute password;
      request.FindAttribute(kUserPassword, password);
      return stack.CheckPAP(request, expected, true, password);
    };
  }
  return data;
}

bool TRadiusDecisionServer::Encode(const TRadiusAnswer& answer, const TRadiusPacket& request,
                                   TRadiusPacket& reply) {
  using TKind = TRadiusAnswer::TKind;
  uint8_t code;
  switch (answer.Kind) {
    case TKind::kAccessAccept:
      code = kAccessAccept;
      break;
    case TKind::kAccountingResponse:
      code = kAccountingResponse;
      break;
    default:
      return false;
  }
  // The server's answers carry their Message-Authenticator first.
  reply = TRadiusPacket::CreateReply(code, request, true);
  AddInteger(reply, kSessionTimeout, answer.SessionTimeout);
  AddInteger(reply, kIdleTimeout, answer.IdleTimeout);
  AddInteger(reply, kAcctInterimInterval, answer.AcctInterimInterval);
  AddVendorText(reply, kVendorWISPr, kWISPrRedirectionURL, answer.WISPrRedirectionURL);
  AddVendorInteger(reply, kVendorWISPr, kWISPrBandwidthMaxUp, answer.WISPrBandwidthMaxUp);
  AddVendorInteger(reply, kVendorWISPr, kWISPrBandwidthMaxDown, answer.WISPrBandwidthMaxDown);
  AddVendorInteger(reply, kVendorChilliSpot, kChilliSpotMaxTotalOctets,
                   answer.ChilliSpotMaxTotalOctets);
  AddVendorInteger(reply, kVendorMikrotik, kMikrotikTotalLimitGigawords,
                   answer.MikrotikTotalLimitGigawords);
  AddVendorInteger(reply, kVendorMikrotik, kMikrotikTotalLimit, answer.MikrotikTotalLimit);
  TRadiusAttribute a;
  if (!answer.ReplyMessage.empty() && reply.AddAttribute(kReplyMessage, a) == 0)
    a.SetString(answer.ReplyMessage.substr(0, kMaxValue));
  return true;
}

void TRadiusDecisionServer::OnRequest(TRadiusPacket& request, const std::string& sender) {
  const uint8_t code = request.GetCode();
  if (role_ == TRole::kAuthentication && code != kAccessRequest) return;
  if (role_ == TRole::kAccounting && code != kAccountingRequest) return;
  TRadiusRequestData data = Decode(request, sender, stack_);
  data.Peers = peers_.get();
  const TRadiusAnswer answer = role_ == TRole::kAuthentication
                                   ? manager_.RadiusAuthenticationRequestReceived(data)
                                   : manager_.RadiusAccountingRequestReceived(data);
  if (answer.Kind == TRadiusAnswer::TKind::kAccessAccept && answer.Session != 0 && batchLock_)
    opened_.push_back(answer.Session);
  if (answer.Kind == TRadiusAnswer::TKind::kAccessReject) {
    stack_.SendAccessReject(request, answer.ReplyMessage);
    return;
  }
  TRadiusPacket reply;
  if (Encode(answer, request, reply)) stack_.SendReply(reply);
}

TRadiusServerPair MakeRadiusServers(TConnectionManager& manager) {
  const TServerConfig& config = *ServerConfig;
  auto port = [](int32_t value, uint16_t standard) {
    return ListeningPort(RadiusPortSetting(value, standard));
  };
  auto peers = std::make_shared<TRadiusPeerMemory>();
  auto auth = std::make_unique<TRadiusDecisionServer>(
      EngineLoop(), manager, TRadiusDecisionServer::TRole::kAuthentication,
      config.RadiusSharedSecret, port(config.RadiusAuthPort, 1812), "0.0.0.0", peers);
  auth->Stack().SetRejectMessage(Translate(149));
  auth->Stack().SetRequireMessageAuthenticator(config.RadiusRequireMessageAuthenticator);
  auto acct = std::make_unique<TRadiusDecisionServer>(
      EngineLoop(), manager, TRadiusDecisionServer::TRole::kAccounting, config.RadiusSharedSecret,
      port(config.RadiusAcctPort, 1813), "0.0.0.0", peers);
  return {std::move(auth), std::move(acct)};
}

}  // namespace qw
