#include "portal/AccountsPortal.h"

#include "CommonQuaywise/Md5.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginReply.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int32_t kUserTypeTicket = 1;

std::string Text(const TDbQuery& row, std::string_view column) {
  const TDbValue& v = row.FieldByName(column);
  return v.IsNull() ? std::string() : v.AsString();
}

// The form in which passwords are kept and compared: trimmed, upper-cased.
std::string PasswordForm(const std::string& password) {
  return ascii::UpperCase(ascii::Trim(password));
}

}  // namespace

TConnectionManager* TAccountsPortal::Manager() const {
  return manager_ ? manager_ : ConnectionManager.TryGet();
}

TLocationsManager* TAccountsPortal::Locations() const {
  return locations_ ? locations_ : LocationsManager.TryGet();
}

TSocketsManager* TAccountsPortal::Sockets() const {
  return sockets_ ? sockets_ : SocketsManager.TryGet();
}

std::optional<TTermsOfUseAccount> TAccountsPortal::TermsOfUseAccount(
    const std::string& client, const std::string& code, const std::string& login,
    const std::string& passwordMd5) {
  TConnectionManager* m = Manager();
  if (!m || !dmDBCommon.Exists()) return std::nullopt;
  // The page tells a right password from a wrong one: it is a login try, counted as the
  // portal's logins are (by the address the web server saw).
  TLoginThrottle& throttle = m->Throttle();
  const std::string source = "peer:" + client;
  const std::string key = CustomerLoginKey(!code.empty(), code.empty() ? login : code);
  if (!throttle.Allowed(source, key)) return std::nullopt;
  const char* columns =
      "Select Name, LastName, Country, Address, City, Province, BornDate, TermsOfUseAccepted "
      "From Users Where ";
  std::unique_ptr<TDbQuery> q;
  if (!code.empty()) {
    q = dmDBCommon->NewQuery(std::string(columns) + "Login=? And UserType=?",
                             {code, kUserTypeTicket});
  } else {
    if (login.empty() || passwordMd5.empty()) {
      throttle.Failed(source, key);
      return std::nullopt;
    }
    q = dmDBCommon->NewQuery(std::string(columns) + "Login=? And PasswordMD5=?",
                             {login, ascii::UpperCase(passwordMd5)});
  }
  q->Open();
  if (q->Eof()) {
    throttle.Failed(source, key);
    return std::nullopt;
  }
  TTermsOfUseAccount a;
  a.Accepted = FlagOf(*q, "TermsOfUseAccepted");
  a.Customer.Name = Text(*q, "Name");
  a.Customer.LastName = Text(*q, "LastName");
  a.Customer.Country = Text(*q, "Country");
  a.Customer.Address = Text(*q, "Address");
  a.Customer.City = Text(*q, "City");
  a.Customer.Province = Text(*q, "Province");
  const TDbValue& born = q->FieldByName("BornDate");
  a.Customer.BornDate = born.IsNull() ? std::string() : DateToStr(born.AsDateTime());
  return a;
}

bool TAccountsPortal::SessionPasswordIs(int32_t index, const std::string& password) {
  TConnectionManager* m = Manager();
  if (!m || index < 0 || index >= m->Count()) return false;
  return PasswordForm(m->Session(index).Password) == PasswordForm(password);
}

bool TAccountsPortal::ChangePassword(int32_t index, const std::string& password) {
  TConnectionManager* m = Manager();
  if (!m || index < 0 || index >= m->Count() || !dmDBCommon.Exists()) return false;
  TConnectedUser& s = m->Session(index);
  const std::string kept = PasswordForm(password);
  dmDBCommon->ExecSQL("Update Users Set Password=?, PasswordMD5=? Where IDUser=?",
                      {kept, ComputePasswordMD5(kept), s.IDUser});
  // The next change in this session checks against the new one.
  s.Password = kept;
  return true;
}

std::string TAccountsPortal::GroupMessage(int32_t index) {
  TConnectionManager* m = Manager();
  if (!m || index < 0 || index >= m->Count() || !dmDBCommon.Exists()) return {};
  auto q = dmDBCommon->NewQuery(
      "Select UserAlerts.Html From Groups, UserAlerts Where Groups.IDGroup=? And "
      "UserAlerts.IDUserAlert=Groups.IDAlertLoginWIFI",
      {m->Session(index).IDGroup});
  q->Open();
  return q->Eof() ? std::string() : Text(*q, "Html");
}

std::vector<TSetupLocation> TAccountsPortal::SetupLocations() {
  std::vector<TSetupLocation> list;
  TLocationsManager* l = Locations();
  if (!l) return list;
  for (int i = 0; i < l->Count(); ++i)
    list.push_back({l->Location(i).IDLocation, l->Location(i).Description});
  return list;
}

TRouterSetupScript TAccountsPortal::RouterSetupText(int32_t idLocation) {
  TLocationsManager* l = Locations();
  if (!l) return {"", "the locations are not loaded"};
  int i = l->IndexOfID(idLocation);
  if (i < 0) return {"", "no such location"};
  return l->PushRouterConfig(l->Location(i));
}

bool TAccountsPortal::IsConsoleAddress(const std::string& address) {
  TSocketsManager* s = Sockets();
  return s && s->HasServedConsoleAt(address);
}

}  // namespace qw
