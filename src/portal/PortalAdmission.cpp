#include "portal/PortalAdmission.h"

#include <exception>
#include <optional>
#include <typeinfo>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Transparent redirection hands a LAN host's web requests to this server from
// 192.168.99.<host octet>.
bool IsRedirectionSource(const std::optional<std::array<uint8_t, 4>>& address) {
  return address && (*address)[0] == 192 && (*address)[1] == 168 && (*address)[2] == 99;
}

}  // namespace

bool IsPreviewRequest(std::string_view parameters) {
  return Contains(ascii::LowerCase(parameters), "previewmode=1");
}

std::string PortalParam(std::string_view name, std::string_view parameters) {
  try {
    return GetUrlParam(name, parameters);
  } catch (const EUrlDecodeError&) {
    return {};
  }
}

bool HasPortalParam(std::string_view name, std::string_view parameters) {
  const std::string key = "&" + ascii::UpperCase(name) + "=";
  return ascii::UpperCase("&" + std::string(parameters)).find(key) != std::string::npos;
}

bool TPortalAdmission::OneRequestPerConnection(const std::string& clientAddress) {
  return IsRedirectionSource(ParseIPv4(clientAddress));
}

// Only transparent redirection (RedirectMode 0) uses the substitute sources; in any other
// mode that network is not the LAN's.
std::string TPortalAdmission::LanClientAddress(const std::string& client) const {
  auto c = ParseIPv4(client);
  if (!IsRedirectionSource(c)) return client;
  if (!ServerConfig.Exists() || ServerConfig->RedirectMode != 0) return client;
  if (!network_ || !network_->Running()) return client;
  auto lan = ParseIPv4(network_->LanAddress());
  if (!lan) return client;
  return std::to_string((*lan)[0]) + "." + std::to_string((*lan)[1]) + "." +
         std::to_string((*lan)[2]) + "." + std::to_string((*c)[3]);
}

TPortalAcceptance TPortalAdmission::Admit(const std::string& client, const std::string& parameters,
                                          TPortalClients clients) const {
  switch (clients) {
    case TPortalClients::kAnyone:
      return TPortalAcceptance{.Accepted = true};
    case TPortalClients::kLanHosts:
      return AdmitLanHost(client, parameters);
    case TPortalClients::kClients:
      return AcceptWebRequest(client, parameters, false);
    case TPortalClients::kSessionHolders:
      return AcceptWebRequest(client, parameters, true);
  }
  return {};
}

TPortalAcceptance TPortalAdmission::AdmitLanHost(const std::string& client,
                                                 const std::string& parameters) const {
  TPortalAcceptance a;
  if (IsPreviewRequest(parameters)) {
    a.Accepted = true;
    a.Preview = true;
    return a;
  }
  auto octets = ParseIPv4(client);
  if (octets && IsLanHost(*octets)) {
    a.Accepted = true;
    a.HostOctet = (*octets)[3];
  }
  return a;
}

TPortalAcceptance TPortalAdmission::AcceptWebRequest(const std::string& client,
                                                     const std::string& parameters,
                                                     bool sessionRequired) const {
  TPortalAcceptance a;
  if (IsPreviewRequest(parameters)) {
    a.Accepted = true;
    a.Preview = true;
    return a;  // sample data only: never a session
  }
  try {
    auto octets = ParseIPv4(client);
    if (!octets) return a;
    if (IsLanHost(*octets)) {
      a.HostOctet = (*octets)[3];
      if (sessions_) a.SessionIndex = sessions_->IndexOfHostOctet(a.HostOctet);
      a.Accepted = a.SessionIndex >= 0 || !sessionRequired;
      return a;
    }
    if (!ServerConfig.Exists() || !ServerConfig->RadiusServerEnabled) return a;
    a.FromAccessServer = true;
    a.SessionIndex = NamedSession(ascii::LowerCase(parameters), client);
    a.Accepted = a.SessionIndex >= 0 || !sessionRequired;
  } catch (const std::exception& e) {
    LogServerError(
        std::string(" ") + typeid(e).name() + ":" + e.what() + "\r\n[AcceptWebRequest] " + client,
        kLogError);
  }
  return a;
}

// The session an outside access server's request names by login or user id, when the
// client is the device the access server named for it: a name alone is no proof, anyone
// can type one.
int32_t TPortalAdmission::NamedSession(const std::string& lower, const std::string& client) const {
  if (!sessions_) return -1;
  int32_t index = -1;
  if (Contains(lower, "username=")) {
    index = sessions_->IndexOfLogin(PortalParam("username", lower));
  } else if (Contains(lower, "iduser=")) {
    auto id = ascii::ParseInt32(PortalParam("iduser", lower));
    index = id ? sessions_->IndexOfUser(*id) : -1;
  }
  // An outside gateway names only its own kind of session, never a LAN customer's.
  if (index >= 0) {
    auto s = sessions_->Session(index);
    if (!s || s->ConnectionKind != 3 || s->ClientAddress != client) index = -1;
  }
  return index;
}

bool TPortalAdmission::IsLanHost(const std::array<uint8_t, 4>& c) const {
  if (!network_ || !ServerConfig.Exists() || !ServerConfig->HotspotEnabled || !network_->Running())
    return false;
  auto lan = ParseIPv4(network_->LanAddress());
  if (!lan) return false;
  if (c[3] < 3 || c[3] > 254) return false;
  int32_t prefix = network_->LanPrefixLength();
  if (prefix < 8 || prefix > 30) prefix = 24;
  uint32_t mask = ~0u << (32 - prefix);
  auto value = [](const std::array<uint8_t, 4>& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  };
  return (value(c) & mask) == (value(*lan) & mask);
}

}  // namespace qw
