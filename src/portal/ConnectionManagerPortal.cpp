#include "portal/ConnectionManagerPortal.h"

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbQuery.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginThrottle.h"

namespace qw {

namespace {

constexpr int32_t kUserTypeTicket = 1;

bool ValidIndex(const TConnectionManager& m, int32_t index) {
  return index >= 0 && index < m.Count();
}

}  // namespace

TConnectionManager* TConnectionManagerPortal::Manager() const {
  return manager_ ? manager_ : ConnectionManager.TryGet();
}

TLocationsManager* TConnectionManagerPortal::Locations() const {
  return locations_ ? locations_ : LocationsManager.TryGet();
}

int32_t TConnectionManagerPortal::IndexOfHostOctet(int32_t octet) {
  TConnectionManager* m = Manager();
  if (!m || octet <= 0 || octet > 255) return -1;
  return m->IndexOfHostOctet(static_cast<uint8_t>(octet));
}

int32_t TConnectionManagerPortal::IndexOfLogin(const std::string& login) {
  TConnectionManager* m = Manager();
  return m && !login.empty() ? m->IndexOfLogin(login) : -1;
}

int32_t TConnectionManagerPortal::IndexOfUser(int32_t userId) {
  TConnectionManager* m = Manager();
  return m && userId > 0 ? m->IndexOfUser(userId) : -1;
}

std::optional<TPortalSession> TConnectionManagerPortal::Session(int32_t index) {
  TConnectionManager* m = Manager();
  if (!m || !ValidIndex(*m, index)) return std::nullopt;
  const TConnectedUser& s = m->Session(index);
  TPortalSession p;
  p.UserId = s.IDUser;
  p.Login = s.Login;
  p.FirstName = s.Name;
  p.LastName = s.LastName;
  p.NavigationMode = s.NavigationMode;
  p.HomePage = s.HomePage;
  p.LoginTime = s.SessionStart;
  p.ClientAddress = s.IP;
  p.AccessServerId = s.NASIdentifier;
  p.ConnectionKind = s.ConncectionType;
  p.TicketUser = s.UserType == kUserTypeTicket;
  p.RechargeMode = s.RechargeMode;
  p.MessagePopup = s.ShowWIFIAlert;
  p.MessageWidth = s.WIFIAlertWidth;
  p.MessageHeight = s.WIFIAlertHeight;
  p.MessageFullScreen = s.WIFIAlertFullScreen;
  p.GatewayLogoutUrl = s.LogoffURL;
  p.RemainingCredit = s.GetResidualCredit().ToDouble();
  p.RemainingTrafficKBytes = static_cast<double>(s.GetResidualKB());
  p.FlatPeriodEnd = s.FlatEndDate;
  p.RemainingTime = s.GetResidualTime();
  p.WebStatusText = m->GetWebStatusText(index);
  return p;
}

TPortalLoginResult TConnectionManagerPortal::Login(const TPortalLoginRequest& r) {
  TPortalLoginResult result;
  TConnectionManager* m = Manager();
  if (!m) {
    result.ErrorMsg = Translate(149);
    return result;
  }
  TLoginRequest request;
  if (!r.Code.empty()) {
    request.UserType = kUserTypeTicket;
    request.Login = r.Code;
  } else {
    request.Login = r.Login;
    request.Password = r.Password;  // the form sends the password's digest
  }
  request.Kind = kConnectionHotspotLan;
  request.IP = r.ClientAddress;
  request.MAC = r.MacAddress;
  // The throttle counts by the address the web server saw.
  request.PeerAddress = r.ClientAddress;
  request.RechargeMode = false;
  std::string reply;
  result.SessionIndex = m->Login(request, reply);
  if (result.SessionIndex < 0) {
    result.ErrorMsg = TEnStringList(reply).Values("ErrorMsg");
    if (result.ErrorMsg.empty()) result.ErrorMsg = Translate(149);
  }
  return result;
}

std::optional<std::string> TConnectionManagerPortal::Logout(int32_t index, bool /*remove*/,
                                                            int32_t language) {
  TConnectionManager* m = Manager();
  if (!m || !ValidIndex(*m, index)) return std::nullopt;
  // Read before the session is freed; the page puts its own line breaks.
  std::string info = ReplaceAllStr("<BR>", "\n", m->Session(index).GetPostLogoutInfo(language));
  // Either way the portal frees the session and releases its workstation, which is what
  // the close with remove does in one transaction.
  std::string text;
  if (!m->DoLogout(index, true, false, text)) return std::nullopt;
  return info;
}

int32_t TConnectionManagerPortal::LocationRouterType(const std::string& accessServerId) {
  TLocationsManager* l = Locations();
  return l ? l->GetDeviceType(accessServerId) : -1;
}

std::optional<std::string> TConnectionManagerPortal::LocationServerAddress(
    const std::string& accessServerId) {
  TLocationsManager* l = Locations();
  if (!l) return std::nullopt;
  return l->GetServerAddressFor(accessServerId);
}

std::optional<TPortalSessions::TAutoLogin> TConnectionManagerPortal::AutoLoginValues(
    const std::string& mac) {
  TConnectionManager* m = Manager();
  if (!m || mac.empty()) return std::nullopt;
  TAutoLogin values;
  if (!m->CheckAutoMACLogin(mac, values.Login, values.Password)) return std::nullopt;
  if (m->AutoMACDisabled().Contains(mac)) return std::nullopt;
  // The page sends what the form sends: the digest, never the password itself.
  values.Password = ComputePasswordMD5(values.Password);
  return values;
}

void TConnectionManagerPortal::DisableAutoLogin(const std::string& mac) {
  if (TConnectionManager* m = Manager()) m->AutoMACDisabled().Add(mac);
}

std::optional<TPortalSessions::TGatewayLocation> TConnectionManagerPortal::GatewayLocation(
    const std::string& nasId) {
  TLocationsManager* l = Locations();
  if (!l) return std::nullopt;
  int index = nasId.empty() ? (l->Count() > 0 ? 0 : -1) : l->IndexOfNAS(nasId);
  if (index < 0) return std::nullopt;
  const TLocation& location = l->Location(index);
  TGatewayLocation g{location.Enabled, location.DeviceType, location.NASIdentifier, {}};
  const std::string host = Trim(location.Hostname);
  if (ParseIPv4(host)) g.RouterAddresses.push_back(host);
  if (!location.CurrentAddress.empty()) g.RouterAddresses.push_back(location.CurrentAddress);
  return g;
}

// The same keys as the portal's own logins: the address the web server saw, the login.
bool TConnectionManagerPortal::CountLoginTry(const std::string& client, const std::string& login,
                                             bool ticket) {
  TConnectionManager* m = Manager();
  if (!m) return false;
  const std::string source = "peer:" + client;
  const std::string key = CustomerLoginKey(ticket, login);
  if (!m->Throttle().Allowed(source, key)) return false;
  m->Throttle().Failed(source, key);
  return true;
}

void TConnectionManagerPortal::LoginPassed(const std::string& client, const std::string& login,
                                           bool ticket) {
  if (TConnectionManager* m = Manager())
    m->Throttle().Succeeded("peer:" + client, CustomerLoginKey(ticket, login));
}

}  // namespace qw
