#include "gateway/Firewall.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "gateway/FilterRequest.h"
#include "gateway/PacketHelpers.h"
#include "platform/AsciiText.h"

namespace qw {
namespace {

// A line of the address list shorter than this cannot be an address ("1.2.3.4").
constexpr size_t kShortestAddressLine = 7;

template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Everything after the first "://" (the whole text when it has none).
std::string_view WithoutScheme(std::string_view url) {
  const size_t at = url.find("://");
  return at == std::string_view::npos ? url : url.substr(at + 3);
}

}  // namespace

TFirewall::TFirewall(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.ResolveHostIP)
    environment_.ResolveHostIP = [](const std::string& host) { return qw::ResolveHostIP(host); };
}

void TFirewall::Load(const TFirewallGroupRules& group, const std::vector<TEnabledPort>& ports,
                     bool rechargeMode, int32_t userId, const std::string& okUrl,
                     const std::string& koUrl) {
  userId_ = userId;
  hellos_.Clear();
  requests_.Clear();
  urls_.clear();
  addresses_.clear();
  tcpPorts_.clear();
  udpPorts_.clear();
  if (rechargeMode) {
    urlFilterType_ = 0;
    usePortFilter_ = false;
    ipFilterType_ = kAllowList;
    LoadRechargeAddress(okUrl);
    LoadRechargeAddress(koUrl);
  } else {
    urlFilterType_ = group.UrlFilterType;
    if (urlFilterType_ > 0) {
      std::string text = ascii::LowerCase(group.UrlFilter);
      for (const char* scheme : {"http://", "https://", "http:\\\\"})
        text = ReplaceAllStr(scheme, "", text);
      for (std::string_view line : ascii::SplitLines(text)) {
        std::string_view prefix = ascii::Trim(line);
        if (!prefix.empty()) urls_.emplace_back(prefix);
      }
    }
    ipFilterType_ = group.IPFilterType;
    if (ipFilterType_ > 0) {
      const std::string text = ascii::LowerCase(group.IPFilter);
      for (std::string_view line : ascii::SplitLines(text)) {
        std::string_view address = ascii::Trim(line);
        if (address.size() < kShortestAddressLine) continue;
        try {
          addresses_.push_back(StrToIP(address));
        } catch (const EConvertError&) {
          // not an address: the line is skipped
        }
      }
    }
    usePortFilter_ = group.UsePortFilter;
    if (usePortFilter_) {
      for (const TEnabledPort& row : ports) {
        if (row.TCP) tcpPorts_.push_back(row.PortNumber);
        if (row.UDP) udpPorts_.push_back(row.PortNumber);
      }
    }
  }
  active_ = !tcpPorts_.empty() || !udpPorts_.empty() || !urls_.empty() || !addresses_.empty();
}

void TFirewall::LoadRechargeAddress(const std::string& url) {
  try {
    std::string_view host = url;
    if (const size_t colon = host.find(':'); colon != std::string_view::npos)
      host = host.substr(std::min(host.size(), colon + 3));
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));  // a port after the host
    const std::string address = environment_.ResolveHostIP(std::string(host));
    addresses_.push_back(address.empty() ? 0 : StrToIP(address));
  } catch (...) {
    // an unusable return page leaves the list as it is
  }
}

bool TFirewall::Check(std::string_view url, uint32_t destination, uint16_t tcpPort,
                      uint16_t udpPort, bool rechargeMode) {
  return CheckWith(url, false, destination, tcpPort, udpPort, rechargeMode);
}

bool TFirewall::CheckWith(std::string_view url, bool hostOnly, uint32_t destination,
                          uint16_t tcpPort, uint16_t udpPort, bool rechargeMode) {
  if (!active_ || (environment_.IsOwnAddress && environment_.IsOwnAddress(destination)))
    return true;
  if (tcpPort != 0 && !tcpPorts_.empty() && !Contains(tcpPorts_, tcpPort)) return false;
  if (udpPort != 0 && !udpPorts_.empty() && !Contains(udpPorts_, udpPort)) return false;
  if (!addresses_.empty() && !CheckAddress(destination, tcpPort, rechargeMode)) return false;
  if (!url.empty() && !urls_.empty() && !CheckUrl(url, hostOnly)) return false;
  return true;
}

bool TFirewall::CheckFrame(const TFrameView& frame, const TRequestInfo& info, bool rechargeMode,
                           std::vector<uint8_t>* answer) {
  constexpr uint16_t kDns = 53, kHttp = 80, kHttps = 443;
  constexpr uint8_t kSyn = 0x02, kAck = 0x10;
  if (answer) answer->clear();
  if (!active_) return true;
  if (frame.IsUDP() && frame.DestinationPort() == kDns) return true;
  TConnectionHeadReader* reader = nullptr;
  if (frame.IsTCP() && frame.DestinationPort() == kHttp) reader = &requests_;
  if (frame.IsTCP() && frame.DestinationPort() == kHttps) reader = &hellos_;
  const bool hostOnly = reader == &hellos_;
  bool refusedBefore = false;
  const std::string url = reader ? reader->Name(frame, &refusedBefore) : std::string();
  const bool pass = CheckWith(url, hostOnly, frame.DestinationAddress(), info.TcpPort, info.UdpPort,
                              rechargeMode);
  if (reader && !url.empty()) reader->Decided(frame, pass);
  if (pass) return true;
  const bool opening = frame.IsTCP() && (frame.TcpFlags() & (kSyn | kAck)) == kSyn;
  if (answer && (!url.empty() || opening)) {
    // The page answers the request itself; the rest of a refused connection gets resets.
    const bool page = !url.empty() && !refusedBefore && frame.DestinationPort() == kHttp;
    *answer = BuildBlockAnswer(frame, page ? BlockPageText(url) : std::string());
  }
  return false;
}

bool TFirewall::CheckAddress(uint32_t destination, uint16_t tcpPort, bool rechargeMode) {
  bool found = Contains(addresses_, destination);
  bool pass;
  if (ipFilterType_ == kAllowList) {
    // Payment pages pull their resources from further HTTPS hosts: learnt, up to a limit.
    if (rechargeMode && !found && tcpPort == 443 && addresses_.size() < kRechargeListLimit) {
      addresses_.push_back(destination);
      found = true;
    }
    pass = found;
  } else {
    pass = !found;
  }
  if (!pass && !rechargeMode && environment_.Notify)
    environment_.Notify(kBlockedNotification, userId_, IPToStr(destination));
  return pass;
}

bool TFirewall::CheckUrl(std::string_view url, bool hostOnly) {
  const std::string compared(WithoutScheme(ascii::Trim(ascii::LowerCase(url))));
  const bool match = std::any_of(urls_.begin(), urls_.end(), [&](const std::string& entry) {
    return FilterEntryCovers(entry, compared, hostOnly);
  });
  const bool pass = urlFilterType_ == kAllowList ? match : !match;
  if (!pass && environment_.Notify) environment_.Notify(kBlockedNotification, userId_, compared);
  return pass;
}

}  // namespace qw
