#include "CommonQuaywise/UsersServicesSoap.h"

#include <algorithm>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "platform/Cp1252Text.h"

namespace qw {

namespace {

constexpr int32_t kMaxSeconds = 300;

std::chrono::seconds Bounded(int32_t seconds) {
  return std::chrono::seconds(std::clamp(seconds, 1, kMaxSeconds));
}

HttpOptions ExchangeOptions(const TUsersServiceSettings& s) {
  HttpOptions options;
  options.connectTimeout = s.connectTimeout;
  options.timeout = s.timeout;
  options.caFile = s.caFile;
  return options;
}

SoapElement Utf8Text(const char* name, const std::string& cp1252Text) {
  return SoapElement::Text(name, cp1252::ToUtf8(cp1252Text));
}

}  // namespace

TUsersServiceSettings TUsersServiceSettings::FromConfig(const TServerConfig& config) {
  TUsersServiceSettings s;
  s.url = std::string(ascii::Trim(config.UsersWebServiceURL));
  s.serviceNamespace = std::string(ascii::Trim(config.UsersWebServiceNamespace));
  s.customerCode = config.UsersWebServiceCustomerCode;
  s.password = config.UsersWebServicePassword;
  s.heading = config.UsersWebServiceHeading;
  s.caFile = config.UsersWebServiceCAFile;
  s.connectTimeout = Bounded(config.UsersWebServiceConnectTimeout);
  s.timeout = Bounded(config.UsersWebServiceTimeout);
  return s;
}

SoftwareParameters ShopSoftwareParameters(const TUsersServiceSettings& settings) {
  SoftwareParameters p;
  p.codiceUtente = settings.customerCode;
  p.password = settings.password;
  p.nomeProgramma = InternationalEdition() ? "TorvanelleQuaywiseI" : "TorvanelleQuaywise";
  p.intestazione = settings.heading;
  p.versioneProgramma = kProgramVersion / 100;
  return p;
}

UsersServicesSoap::UsersServicesSoap(const TUsersServiceSettings& settings)
    : client_(settings.url, settings.serviceNamespace, ExchangeOptions(settings)) {}

std::string UsersServicesSoap::RichiestaInvioSMS(const SoftwareParameters& softPar,
                                                 const std::string& mittente,
                                                 const std::string& destinatario,
                                                 const std::string& testo,
                                                 std::optional<int32_t>& smsDisponibili) const {
  // The optional fields go in the type's order; codServizio is never set, so not sent.
  SoapElement params = SoapElement::Group(
      "softPar",
      {Utf8Text("codiceUtente", softPar.codiceUtente), Utf8Text("password", softPar.password),
       Utf8Text("nomeProgramma", softPar.nomeProgramma),
       Utf8Text("intestazione", softPar.intestazione),
       SoapElement::Text("versioneProgramma", std::to_string(softPar.versioneProgramma))});
  SoapResponse answer = client_.Call(
      "RichiestaInvioSMS",
      {params, Utf8Text("mittente", mittente), Utf8Text("destinatario", destinatario),
       Utf8Text("testo", testo),
       SoapElement::Text("smsDisponibili", std::to_string(smsDisponibili.value_or(0)))});
  smsDisponibili.reset();
  if (auto credit = answer.Find("smsDisponibili"))
    smsDisponibili = ascii::ParseInt32(ascii::Trim(*credit));
  return cp1252::FromUtf8(answer.Find("RichiestaInvioSMSResult").value_or(""));
}

std::string UsersServicesSoap::GetMyIpAddress() const {
  SoapResponse answer = client_.Call("GetMyIpAddress", {});
  return std::string(ascii::Trim(answer.Find("GetMyIpAddressResult").value_or("")));
}

UsersServicesSoap GetUsersServicesSoap(const TUsersServiceSettings& settings) {
  if (settings.url.empty()) throw ESoapError("UsersWebServiceURL is not set");
  if (settings.serviceNamespace.empty()) throw ESoapError("UsersWebServiceNamespace is not set");
  if (settings.serviceNamespace.find('"') != std::string::npos)
    throw ESoapError("UsersWebServiceNamespace holds a double quote");
  return UsersServicesSoap(settings);
}

std::string GetMyIpAddressAt(const std::string& endpoint) {
  TUsersServiceSettings settings;
  {
    ServerLockGuard lock(ServerLock());
    settings = TUsersServiceSettings::FromConfig(ServerConfig.Get());
  }
  settings.url = endpoint;
  return GetUsersServicesSoap(settings).GetMyIpAddress();
}

}  // namespace qw
