#include "sessions/Cache.h"

#include <cmath>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DbValue.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/SocketInfo.h"

namespace qw {

ProgramInstance<TCache> Cache("Cache");

namespace {

constexpr auto OneLine = ascii::WithoutLineBreaks;

std::string TrueFalse(bool value) {
  return value ? "True" : "False";
}

std::string Line(const std::string& name, const std::string& value) {
  return name + "=" + OneLine(value) + "\r\n";
}

std::string Line(const std::string& name, bool value) {
  return Line(name, TrueFalse(value));
}

std::string Line(const std::string& name, int64_t value) {
  return Line(name, std::to_string(value));
}

std::string Column(TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? std::string() : v.AsString();
}

}  // namespace

std::string ClientUserDrivePath(const std::string& path) {
  if (!path.starts_with("\\\\")) return path;
  const size_t end = path.find('\\', 2);
  const std::string host = path.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  if (host.empty()) return path;
  const std::string ip = ResolveHostIP(host);
  if (ip.empty()) return path;
  return "\\\\" + ip + (end == std::string::npos ? std::string() : path.substr(end));
}

TCache::TCache(TdmDBCommon& db) : db_(db) {
  Rebuild();
}

void TCache::Rebuild() {
  // Everything is built first: a failure leaves the previous text.
  std::string settings = SettingsText() + ListsText();
  std::string operators = "OperatoriCount=0\r\n";
  if (TGestoreOperatoriServer* manager = GestoreOperatoriServer.TryGet()) {
    manager->LoadOperators();
    operators = manager->OperatorsText();
  }
  settings_ = std::move(settings);
  operators_ = std::move(operators);
}

std::string TCache::Text(bool withOperators) const {
  return settings_ + (withOperators ? operators_ : "OperatoriCount=0\r\n");
}

std::string TCache::SettingsText() const {
  const TServerConfig& c = *ServerConfig;
  std::string t;
  t += Line("LogUrl", c.LogURL);
  t += Line("DisconnectMinutes", static_cast<int64_t>(c.DisconnectMinutes));
  t += Line("UsaPayPal", c.UsePayPal);
  t += Line("ConsentiLoginPassword", c.UseLoginPassword);
  t += Line("ConsentiBigliettiPrepagati", c.UsePrepaidTickets);
  t += Line("EMailAccountPayPal", c.EmailAccount);
  t += Line("URLReturnOK", c.URLReturnOK);
  t += Line("URLReturnKO", c.URLReturnKO);
  t += Line("ValutaPayPal", c.Currency);
  t += Line("PercentualeAccreditataPayPal",
            static_cast<int64_t>(std::llround(c.PercentageAccredited * 100)));
  t += Line("AvvisaCreditoInEsaurimento", c.NotifyCreditAlertInExhaustion);
  t += Line("PathDriveUtenti", ClientUserDrivePath(c.GetUserDriveFolderPath()));
  t += Line("DriveUtenteLocale", c.LocalUserDrive);
  t += Line("DefaultUser", false);
  t += Line("VisualizzaTempoResiduo", c.ShowRemainingTime);
  t += Line("NascondiAppNonTrovate", c.HideNotFoundApplications);
  t += Line("LogOnlyHTTP", c.LogOnlyHTTP);
  t += Line("MountPrg", c.MountPrg);
  t += Line("UnMountPrg", c.UnMountPrg);
  if (c.UseWired && !InternationalEdition()) {
    t += "AutenticazioneSMS=TRUE\r\n";
    t += Line("AutenticazioneSMSUsaRicarica", c.WiredNavigationMode == 1);
    t += Line("RegistrazioneSMSNomeECognome", static_cast<int64_t>(c.NameAndLastNameRequired));
    t += Line("RegistrazioneSMSDataDiNascita", static_cast<int64_t>(c.BornDateRequired));
    t += Line("RegistrazioneSMSNazione", static_cast<int64_t>(c.CountryRequired));
    t += Line("RegistrazioneSMSIndirizzo", static_cast<int64_t>(c.ResidenceAddressRequired));
    t += Line("RegistrazioneSMSTelefono", static_cast<int64_t>(c.TelephoneRequired));
    t += Line("RegistrazioneSMSEMail", static_cast<int64_t>(c.EMailRequired));
  } else {
    t += "AutenticazioneSMS=FALSE\r\n";
  }
  return t;
}

std::string TCache::ListsText() const {
  std::string items;
  int n = 0;
  auto apps = db_.NewQuery(
      "Select Description, IDApplication, ExeName, WindowsClient, IDMenu From Applications "
      "Order By IDApplication");
  apps->Open();
  for (; !apps->Eof(); apps->Next()) {
    const std::string p = "App" + std::to_string(++n) + ".";
    const TDbValue windows = apps->FieldByName("WindowsClient");
    items += Line(p + "Description", Column(*apps, "Description"));
    items += Line(p + "IDApplication", Column(*apps, "IDApplication"));
    items += Line(p + "ExeName", Column(*apps, "ExeName"));
    items += Line(p + "Windows", !windows.IsNull() && windows.AsBoolean());
    items += Line(p + "IDMenu", Column(*apps, "IDMenu"));
  }
  std::string t = Line("AppCount", static_cast<int64_t>(n)) + items;
  items.clear();
  n = 0;
  auto menu = db_.NewQuery(
      "Select Description, IDMenuItem, IDParentMenuItem, PositionCode From WorkstationsMenu "
      "Order By IDParentMenuItem, PositionCode");
  menu->Open();
  for (; !menu->Eof(); menu->Next()) {
    const std::string p = "Menu" + std::to_string(++n) + ".";
    items += Line(p + "Description", Column(*menu, "Description"));
    items += Line(p + "IDMenuItem", Column(*menu, "IDMenuItem"));
    items += Line(p + "IDParentMenuItem", Column(*menu, "IDParentMenuItem"));
    items += Line(p + "PositionCode", Column(*menu, "PositionCode"));
  }
  return t + Line("MenuCount", static_cast<int64_t>(n)) + items;
}

}  // namespace qw
