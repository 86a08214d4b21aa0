#include "CommonQuaywise/SmsSending.h"

#include <exception>
#include <optional>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/SecretText.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/UsersServicesSoap.h"

namespace qw {

bool SendSms(const std::string& sender, const std::string& recipient, const std::string& text,
             std::string& errorText) {
  errorText.clear();
  TUsersServiceSettings settings;
  try {
    {
      ServerLockGuard lock(ServerLock());
      settings = TUsersServiceSettings::FromConfig(ServerConfig.Get());
    }
    UsersServicesSoap service = GetUsersServicesSoap(settings);
    std::optional<int32_t> credit;
    std::string result = service.RichiestaInvioSMS(ShopSoftwareParameters(settings), sender,
                                                   recipient, text, credit);
    if (result.empty() && credit) {
      ServerLockGuard lock(ServerLock());
      ServerConfig->AvailableSMS = *credit;
    }
    errorText = result;
    return true;
  } catch (const std::exception& e) {
    LogQuietly("SMS to " + recipient +
               " not sent : " + WithoutSecrets(e.what(), {settings.password}));
    return false;
  }
}

}  // namespace qw
