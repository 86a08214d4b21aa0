#include "gateway/GatewaySessionTraffic.h"

#include <vector>

#include "CommonQuaywise/RouterLogLine.h"
#include "datastore/DbQuery.h"
#include "datastore/SqlDialect.h"

namespace qw {

TGatewaySessionTraffic::TGatewaySessionTraffic(TOptions options)
    : options_(std::move(options)),
      logger_(options_.clock ? *options_.clock : CurrentClock()),
      firewall_(options_.firewall),
      band_(options_.clock ? *options_.clock : CurrentClock()) {
  logger_.LogOnlyHTTP = options_.logOnlyHttp;
  // Unlimited until the login loads the group's limits, but sending from the start.
  band_.LoadSettings(settings_, options_.uploadSender, options_.downloadSender);
}

void TGatewaySessionTraffic::LoadFirewall(const TDbQuery& group, TDbQuery& ports, bool rechargeMode,
                                          int32_t idUser) {
  TFirewallGroupRules rules;
  rules.UrlFilterType = static_cast<int32_t>(group.FieldByName("UrlFilterType").AsInteger());
  rules.UrlFilter = group.FieldByName("UrlFilter").AsString();
  rules.IPFilterType = static_cast<int32_t>(group.FieldByName("IPFilterType").AsInteger());
  rules.IPFilter = group.FieldByName("IPFilter").AsString();
  rules.UsePortFilter = GetFieldBool(group.FieldByName("UsePortFilter"));
  std::vector<TEnabledPort> enabled;
  for (ports.First(); !ports.Eof(); ports.Next()) {
    TEnabledPort port;
    port.TCP = GetFieldBool(ports.FieldByName("TCP"));
    port.UDP = GetFieldBool(ports.FieldByName("UDP"));
    port.PortNumber = static_cast<uint16_t>(ports.FieldByName("PortNumber").AsInteger());
    enabled.push_back(port);
  }
  firewall_.Load(rules, enabled, rechargeMode, idUser, options_.okUrl, options_.koUrl);
}

void TGatewaySessionTraffic::LoadBandSettings(const TDbQuery& group) {
  TBandSettings settings;
  settings.DownloadBand = static_cast<int32_t>(group.FieldByName("DownloadBand").AsInteger());
  settings.UploadBand = static_cast<int32_t>(group.FieldByName("UploadBand").AsInteger());
  settings.LimitDownloadBand = GetFieldBool(group.FieldByName("LimitDownloadBand"));
  settings.LimitUploadBand = GetFieldBool(group.FieldByName("LimitUploadBand"));
  LoadBand(settings);
}

void TGatewaySessionTraffic::LoadBand(const TBandSettings& settings) {
  settings_ = settings;
  band_.LoadSettings(settings, options_.uploadSender, options_.downloadSender);
}

void TGatewaySessionTraffic::LogRouterUrl(const std::string& url, bool https) {
  logger_.LogUrl(https ? StrToIP(ExtractUrlHost(url)) : 0, url, https);
}

std::string TGatewaySessionTraffic::DumpLogText() {
  return logger_.DumpText();
}

}  // namespace qw
