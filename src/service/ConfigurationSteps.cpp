#include "service/ConfigurationSteps.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/UsersServicesSoap.h"
#include "platform/HttpClient.h"

namespace qw {

namespace {

// The account running this process, as the service registration records it.
std::string CurrentAccountName() {
  uid_t uid = ::geteuid();
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(uid);
}

}  // namespace

bool CreateServerConfiguration(bool installing) {
  try {
    ServerConfig.Set(std::make_unique<TServerConfig>());
    if (installing) {
      ServerConfig->Load();
      ServerConfig->WindowsUserAccount = CurrentAccountName();
      ServerConfig->Save();
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuaywiseServer: configuration: %s\n", e.what());
    LogQuietly(std::string("Configuration error : ") + e.what());
    return false;
  }
}

void LoadNetworkSettingsAtEngineStart() {
  // Asked once, while the engines start: short limits, so that a silent page or service
  // delays the start by seconds, not minutes. Either is asked only when its setting is set.
  SetPublicAddressTransports(
      [](const std::string& url) {
        HttpOptions options;
        options.connectTimeout = std::chrono::seconds(5);
        options.timeout = std::chrono::seconds(10);
        return HttpGet(url, options);
      },
      GetMyIpAddressAt);
  ServerConfig->LoadNetworkSettings();
}

}  // namespace qw
