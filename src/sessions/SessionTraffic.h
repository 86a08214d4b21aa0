#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CommonQuaywise/HookSlot.h"

namespace qw {

class TDbQuery;
class TGatewaySessionTraffic;

// The gateway's objects of one session, as the session side sees them: the navigation
// log (TLogger), the per-user filter (TFirewall) and the bandwidth limiter
// (TBandController). The gateway's engines put the maker in SessionTrafficMaker; the
// sessions never include the gateway. Caller holds ServerLock for every call.
class TSessionTraffic {
 public:
  // A direction's limit: band in kilobytes per second (bytes per millisecond).
  struct TBandLimit {
    bool limited = false;
    int32_t band = 0;
  };

  virtual ~TSessionTraffic() = default;

  // Login of a device on the LAN or at a location (TFirewall.Load): the filter takes the
  // rules of the group (group: the Groups row, current) and of its EnabledPorts rows
  // (ports: all of them, walked from the first). In recharge mode only the payment pages
  // are reachable. Failures of a missing column reach the login.
  virtual void LoadFirewall(const TDbQuery& group, TDbQuery& ports, bool rechargeMode,
                            int32_t idUser) = 0;
  // Login (TBandController.LoadSettings): the group's upload and download limits; frames
  // still queued are dropped.
  virtual void LoadBandSettings(const TDbQuery& group) = 0;
  // Logout (TLogger.DumpText): the navigation log as text, one CR LF ended line per
  // record; the log is emptied. Empty when nothing was logged.
  virtual std::string DumpLogText() = 0;
  // A visit the router of the session's remote location reported (TLogger.LogUrl): a page,
  // or for https the connection to the address the URL names.
  virtual void LogRouterUrl(const std::string& url, bool https) = 0;
  // RADIUS limits: the limits loaded for upload and download.
  virtual TBandLimit UploadLimit() const = 0;
  virtual TBandLimit DownloadLimit() const = 0;

  // The same objects as the gateway's frame handlers use them, when the gateway made them
  // (nullptr from any other maker): each frame reaches its session's objects without a
  // type check.
  virtual TGatewaySessionTraffic* GatewayTraffic() { return nullptr; }
};

// Makes the objects of each new session; the gateway's engines put theirs in at start and
// take it out before the engine goes. Called holding ServerLock.
class TSessionTrafficMaker {
 public:
  virtual ~TSessionTrafficMaker() = default;
  virtual std::unique_ptr<TSessionTraffic> MakeSessionTraffic() = 0;
};
extern THookSlot<TSessionTrafficMaker> SessionTrafficMaker;

// A new set of objects for a session; nullptr without a maker (a session then has no
// traffic objects and the calls on them do nothing).
std::unique_ptr<TSessionTraffic> MakeSessionTraffic();

}  // namespace qw
