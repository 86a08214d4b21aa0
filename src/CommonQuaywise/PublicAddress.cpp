#include "CommonQuaywise/PublicAddress.h"

#include <arpa/inet.h>

#include <mutex>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ServerConfig.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

struct PublicAddressState {
  std::mutex mutex;
  std::string cache;  // PublicIPCache
  HttpGetFn httpGet;
  GetMyIpAddressFn getMyIpAddress;
  std::function<bool()> internetConnected;
};

PublicAddressState& State() {
  static PublicAddressState state;
  return state;
}

std::string TrimBlanks(std::string_view s) {
  return std::string(ascii::Trim(s));
}

bool IsIPAddress(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string ConfigSetting(std::string TServerConfig::*member) {
  TServerConfig* config = ServerConfig.TryGet();
  return config ? config->*member : std::string();
}

}  // namespace

std::string ParseIPInfoPage(std::string_view page) {
  std::string text = ascii::UpperCase(page);
  auto h4 = text.find("<H4>");
  text.erase(0, h4 == std::string::npos ? 3 : h4 + 4);
  text = TrimBlanks(text.substr(0, text.find('<')));
  return IsIPAddress(text) ? text : std::string();
}

std::string GetPublicIPFromService() {
  std::string endpoint = ConfigSetting(&TServerConfig::UsersWebServiceURL);
  GetMyIpAddressFn ask;
  {
    std::lock_guard lock(State().mutex);
    ask = State().getMyIpAddress;
  }
  if (endpoint.empty() || !ask) return {};
  try {
    std::string address = TrimBlanks(ask(endpoint));
    return IsIPAddress(address) ? address : std::string();
  } catch (...) {
    return {};
  }
}

std::string GetPublicIPFromWebPage() {
  std::string url = ConfigSetting(&TServerConfig::PublicAddressPage);
  HttpGetFn get;
  {
    std::lock_guard lock(State().mutex);
    get = State().httpGet;
  }
  if (url.empty() || !get) return {};
  try {
    return ParseIPInfoPage(get(url));
  } catch (...) {
    return {};
  }
}

std::string GetPublicIPAddress() {
  PublicAddressState& state = State();
  std::function<bool()> connected;
  {
    std::lock_guard lock(state.mutex);
    if (!state.cache.empty()) return state.cache;
    connected = state.internetConnected;
  }
  std::string address;
  if (connected ? connected() : IsInternetConnected()) {
    address = GetPublicIPFromService();
    if (address.empty()) address = GetPublicIPFromWebPage();
  }
  if (address.empty()) address = kNoPublicAddress;
  std::lock_guard lock(state.mutex);
  if (state.cache.empty()) state.cache = address;
  return state.cache;
}

void SetPublicAddressTransports(HttpGetFn httpGet, GetMyIpAddressFn getMyIpAddress) {
  std::lock_guard lock(State().mutex);
  State().httpGet = std::move(httpGet);
  State().getMyIpAddress = std::move(getMyIpAddress);
}

void ResetPublicAddressForTests(std::function<bool()> internetConnected) {
  std::lock_guard lock(State().mutex);
  State().cache.clear();
  State().httpGet = nullptr;
  State().getMyIpAddress = nullptr;
  State().internetConnected = std::move(internetConnected);
}

}  // namespace qw
