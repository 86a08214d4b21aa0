#pragma once

#include <string>

#include "gateway/BandController.h"
#include "gateway/Firewall.h"
#include "gateway/Logger.h"
#include "sessions/SessionTraffic.h"

namespace qw {

// The gateway's objects of one session: navigation log, per-user filter and bandwidth
// limiter. The senders are the gateway's two adapters (upload: internet side; download:
// LAN side); null senders send nothing. Caller holds ServerLock.
class TGatewaySessionTraffic : public TSessionTraffic {
 public:
  struct TOptions {
    TFirewall::Environment firewall;
    TFrameSender* uploadSender = nullptr;
    TFrameSender* downloadSender = nullptr;
    bool logOnlyHttp = true;
    std::string okUrl;  // the payment provider's return pages, reachable in recharge mode
    std::string koUrl;
    Clock* clock = nullptr;  // the program's when null
  };

  explicit TGatewaySessionTraffic(TOptions options);

  void LoadFirewall(const TDbQuery& group, TDbQuery& ports, bool rechargeMode,
                    int32_t idUser) override;
  void LoadBandSettings(const TDbQuery& group) override;
  std::string DumpLogText() override;
  void LogRouterUrl(const std::string& url, bool https) override;
  TBandLimit UploadLimit() const override {
    return {settings_.LimitUploadBand, settings_.UploadBand};
  }
  TBandLimit DownloadLimit() const override {
    return {settings_.LimitDownloadBand, settings_.DownloadBand};
  }
  TGatewaySessionTraffic* GatewayTraffic() override { return this; }

  TLogger& Logger() { return logger_; }
  TFirewall& Firewall() { return firewall_; }
  TBandController& Band() { return band_; }
  // The band settings with the senders given at creation.
  void LoadBand(const TBandSettings& settings);

 private:
  TOptions options_;
  TLogger logger_;
  TFirewall firewall_;
  TBandController band_;
  TBandSettings settings_;
};

}  // namespace qw
