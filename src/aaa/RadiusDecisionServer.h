#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommonQuaywise/ServerLock.h"
#include "aaa/RadiusServerStack.h"
#include "sessions/ConnectionManager.h"
#include "sessions/RadiusDecisions.h"

namespace qw {

// Vendors of the attributes the decisions send (Vendor-Specific, type 26).
namespace radius {
constexpr uint32_t kVendorWISPr = 14122;
constexpr uint8_t kWISPrLogoffURL = 3;
constexpr uint8_t kWISPrRedirectionURL = 4;
constexpr uint8_t kWISPrBandwidthMaxUp = 7;
constexpr uint8_t kWISPrBandwidthMaxDown = 8;
constexpr uint32_t kVendorChilliSpot = 14559;
constexpr uint8_t kChilliSpotMaxTotalOctets = 3;
constexpr uint32_t kVendorMikrotik = 14988;
constexpr uint8_t kMikrotikTotalLimit = 17;
constexpr uint8_t kMikrotikTotalLimitGigawords = 18;
constexpr uint8_t kAcctInterimInterval = 85;
}  // namespace radius

// One of the connection manager's RADIUS servers: a server stack on its UDP port whose
// requests are decoded for the manager's decisions (authentication or accounting), and
// whose answers are encoded and sent back, one per request. The two servers of a manager
// share one memory of their peers (see TRadiusPeerMemory). Runs on the loop's thread; the
// decisions take ServerLock themselves.
//
// The authentication server decides the Access-Requests read in one wake-up inside one
// database transaction, holding ServerLock for the batch, and answers them only once that
// transaction is stored: one commit for the batch instead of one per session opened. A
// batch whose commit fails answers none of its requests and takes the sessions it opened
// out of the list again (their rows were rolled back), so their retransmissions are
// decided afresh.
class TRadiusDecisionServer : public TSwitchableServer, private TRadiusBatch {
 public:
  enum class TRole { kAuthentication, kAccounting };

  TRadiusDecisionServer(EventLoop& loop, TConnectionManager& manager, TRole role,
                        const std::string& secret, uint16_t port,
                        const std::string& bindAddress = "0.0.0.0",
                        std::shared_ptr<TRadiusPeerMemory> peers = nullptr);

  // TSwitchableServer
  void SetActive(bool active) override { stack_.SetActive(active); }
  uint16_t Port() const override { return stack_.Port(); }

  TRadiusServerStack& Stack() { return stack_; }
  // The memory both servers of a manager share; caller holds ServerLock.
  TRadiusPeerMemory& Peers() { return *peers_; }

  // The request as the decisions read it; PasswordMatches refers to request and stack.
  static TRadiusRequestData Decode(TRadiusPacket& request, const std::string& sender,
                                   TRadiusServerStack& stack);
  // The answer as a reply to request; false when there is none to send.
  static bool Encode(const TRadiusAnswer& answer, const TRadiusPacket& request,
                     TRadiusPacket& reply);

 private:
  void OnRequest(TRadiusPacket& request, const std::string& sender);
  // TRadiusBatch: Begin takes ServerLock and opens the transaction, End commits it and
  // lets the lock go.
  void Begin() override;
  bool End() override;
  // After a failed commit: the sessions of the batch leave the list; caller holds ServerLock.
  void ForgetOpened();

  TConnectionManager& manager_;
  TRole role_;
  std::shared_ptr<TRadiusPeerMemory> peers_;
  std::optional<ServerLockGuard> batchLock_;
  bool batchTransaction_ = false;
  std::vector<TSessionHandle> opened_;  // by the batch's accepts
  TRadiusServerStack stack_;
};

// The program's two servers for a manager, with the settings RadiusSharedSecret,
// RadiusAuthPort, RadiusAcctPort (each moved by the test port offset) and
// RadiusRequireMessageAuthenticator.
TRadiusServerPair MakeRadiusServers(TConnectionManager& manager);

}  // namespace qw
