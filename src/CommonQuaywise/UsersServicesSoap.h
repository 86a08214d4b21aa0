#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/SoapClient.h"

namespace qw {

class TServerConfig;

// What one exchange with the users web service needs, copied out of the configuration
// (taking ServerLock) so that the exchange itself runs without it.
struct TUsersServiceSettings {
  std::string url;               // UsersWebServiceURL: the SOAP endpoint
  std::string serviceNamespace;  // UsersWebServiceNamespace
  std::string customerCode;      // the shop's account with the service
  std::string password;
  std::string heading;  // the shop's name
  std::string caFile;   // authorities for an https endpoint; empty: the system's
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds timeout{15};

  // The caller holds ServerLock. Time limits are kept within 1 to 300 s.
  static TUsersServiceSettings FromConfig(const TServerConfig& config);
};

// SoftwareParameters as the service receives it with each call. Texts are Windows-1252.
struct SoftwareParameters {
  std::string codiceUtente;
  std::string password;
  std::string nomeProgramma;
  std::string intestazione;
  int32_t versioneProgramma = 0;
};

// The parameters the server sends: the shop's account, the program's name for the edition,
// and the major version.
SoftwareParameters ShopSoftwareParameters(const TUsersServiceSettings& settings);

// The users web service (UsersServicesSoap): the two operations the server calls. Texts in
// and out are Windows-1252 (UTF-8 on the wire). Every call raises ESoapError (ESoapFault
// for a fault) when the service gives no usable answer. No ServerLock inside; call it
// without the lock held, since each call waits for the network.
class UsersServicesSoap {
 public:
  explicit UsersServicesSoap(const TUsersServiceSettings& settings);

  // Empty when the SMS was accepted, else the service's reason. smsDisponibili goes out as
  // 0 when empty and comes back as the SMS credit the answer carries (empty when it carries
  // none, or no whole number).
  std::string RichiestaInvioSMS(const SoftwareParameters& softPar, const std::string& mittente,
                                const std::string& destinatario, const std::string& testo,
                                std::optional<int32_t>& smsDisponibili) const;
  // The caller's public address as the service sees it (trimmed).
  std::string GetMyIpAddress() const;

 private:
  TSoapClient client_;
};

// A client of the service at settings.url. Without a URL or a namespace there is no
// service to ask: ESoapError, and no traffic.
UsersServicesSoap GetUsersServicesSoap(const TUsersServiceSettings& settings);

// The public-address transport: GetMyIpAddress at that endpoint, with the service's other
// settings from the configuration (read taking ServerLock). Raises as above.
std::string GetMyIpAddressAt(const std::string& endpoint);

}  // namespace qw
