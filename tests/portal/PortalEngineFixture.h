#pragma once

// The portal page engine with a fake gateway and fake sessions, on the shipped web folder
// and texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "portal/WebEngine.h"
#include "sessions/LoginThrottle.h"
#include "support/DataFolder.h"
#include "support/SourceDir.h"

namespace qw::test {

// The gateway side: a LAN of 192.168.1.1/24 unless told otherwise.
class FakeNetwork : public TPortalNetwork {
 public:
  bool Running() override { return true; }
  std::string LanAddress() override { return lan; }
  int32_t LanPrefixLength() override { return prefix; }
  std::string HostMac(int32_t host) override { return "00-11-22-33-44-" + std::to_string(host); }
  void NetworkInfoChanged() override { ++refreshes; }
  std::string lan = "192.168.1.1";
  int32_t prefix = 24;
  std::atomic<int> refreshes{0};
};

// The session side: sessions by index, logins checked against one account, and the
// remote locations by access server.
class FakeSessions : public TPortalSessions {
 public:
  int32_t IndexOfHostOctet(int32_t octet) override {
    lockHeldElsewhere = std::async(std::launch::async, [] {
                          bool free = ServerLock().try_lock();
                          if (free) ServerLock().unlock();
                          return !free;
                        }).get();
    pageThread = std::this_thread::get_id();
    for (auto& [index, s] : sessions)
      if (s.ClientAddress == "192.168.1." + std::to_string(octet)) return index;
    return -1;
  }
  int32_t IndexOfLogin(const std::string& login) override {
    for (auto& [index, s] : sessions)
      if (ascii::EqualsIgnoreCase(s.Login, login)) return index;
    return -1;
  }
  int32_t IndexOfUser(int32_t id) override {
    for (auto& [index, s] : sessions)
      if (s.UserId == id) return index;
    return -1;
  }
  std::optional<TPortalSession> Session(int32_t index) override {
    auto found = sessions.find(index);
    if (found == sessions.end()) return std::nullopt;
    return found->second;
  }
  TPortalLoginResult Login(const TPortalLoginRequest& r) override {
    logins.push_back(r);
    if (r.Login == "DEMO" && r.Password == ComputePasswordMD5("secret")) {
      TPortalSession s = customer;
      s.ClientAddress = r.ClientAddress;
      sessions[7] = s;
      return {7, ""};
    }
    return {-1, "wrong password"};
  }
  std::optional<std::string> Logout(int32_t index, bool remove, int32_t) override {
    loggedOut.push_back(index);
    (void)remove;
    if (failLogout) return std::nullopt;
    sessions.erase(index);
    return "Bye";
  }
  int32_t LocationRouterType(const std::string& accessServerId) override {
    auto found = routerTypes.find(accessServerId);
    return found == routerTypes.end() ? -1 : found->second;
  }
  std::optional<std::string> LocationServerAddress(const std::string& accessServerId) override {
    if (!locationsKnown) return std::nullopt;
    return routerTypes.count(accessServerId) ? "203.0.113.7" : "192.168.1.1";
  }
  std::optional<TAutoLogin> AutoLoginValues(const std::string& mac) override {
    auto it = autoLogins.find(mac);
    if (it == autoLogins.end() || disabledMacs.count(mac)) return std::nullopt;
    return it->second;
  }
  void DisableAutoLogin(const std::string& mac) override { disabledMacs.insert(mac); }
  // The customer login's throttle itself, with its default settings.
  bool CountLoginTry(const std::string& client, const std::string& login, bool ticket) override {
    const std::string key = CustomerLoginKey(ticket, login);
    if (!throttle.Allowed("peer:" + client, key)) return false;
    throttle.Failed("peer:" + client, key);
    return true;
  }
  void LoginPassed(const std::string& client, const std::string& login, bool ticket) override {
    throttle.Succeeded("peer:" + client, CustomerLoginKey(ticket, login));
  }
  TLoginThrottle throttle;
  std::map<std::string, TAutoLogin> autoLogins;  // by MAC, upper case
  std::set<std::string> disabledMacs;
  bool failLogout = false;
  std::map<std::string, int32_t> routerTypes;  // by access server
  bool locationsKnown = true;

  TPortalSession customer = [] {
    TPortalSession s;
    s.UserId = 42;
    s.Login = "demo";
    s.FirstName = "<script>alert(1)</script>";
    s.LastName = "Rossi";
    s.NavigationMode = 1;
    s.RemainingCredit = 3.5;
    s.LoginTime = Now();
    s.WebStatusText = "00.10.00;01.00.00;3.50";
    return s;
  }();
  std::map<int32_t, TPortalSession> sessions;
  std::vector<TPortalLoginRequest> logins;
  std::vector<int32_t> loggedOut;
  std::atomic<bool> lockHeldElsewhere{false};
  std::thread::id pageThread;
};

class PortalEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(SourceDir() + "/data/language.txt", data_.File("language.txt"));
    ASSERT_TRUE(LoadLanguage(kLanguageItalian));
    TServerConfig::Environment env;
    env.dataFolder = data_.DataFolder();
    env.themesFolder = Folder() + "/Themes";
    env.computerName = [] { return std::string("SHOPPC"); };
    env.currentLanguage = [] { return 0; };
    env.translateIn = [](int id, int language) { return TranslateIn(id, language); };
    ServerConfig.Set(std::make_unique<TServerConfig>(env));
    ServerConfig->HotspotEnabled = true;
    engine_ = NewEngine();
  }
  void TearDown() override {
    engine_.reset();
    ServerConfig.Reset();
  }
  static std::string Folder() { return SourceDir() + "/data/WebServer"; }

  // An engine on a web folder (the shipped one unless told) with this fixture's fakes.
  std::unique_ptr<TWebEngine> NewEngine(const std::string& folder = Folder()) {
    TWebEngineSettings settings;
    settings.Folder = folder;
    auto engine = std::make_unique<TWebEngine>(settings);
    engine->SetNetwork(network_);
    engine->SetSessions(sessions_);
    return engine;
  }
  TPortalRequest Request(const std::string& uri, const std::string& client = "192.168.1.20",
                         const std::string& language = "en", const std::string& body = "") {
    TPortalRequest r;
    r.ClientAddress = client;
    r.PortalUri = uri;
    r.Language = language;
    r.PostBody = body;
    return r;
  }
  std::string Page(const std::string& uri, const std::string& client = "192.168.1.20",
                   const std::string& language = "en", const std::string& body = "") {
    return engine_->DispatchPortalPage(Request(uri, client, language, body));
  }
  // The login form's token for a host.
  static std::string TokenOf(const std::string& page) {
    std::smatch m;
    std::regex re("name=\"IdUsrValue\" value=\"([0-9A-F]*)\"");
    return std::regex_search(page, m, re) ? m[1].str() : std::string("<none>");
  }
  // The customer with an open session as LAN host 20.
  void OpenCustomerSession(int32_t index = 1) {
    sessions_->sessions[index] = sessions_->customer;
    sessions_->sessions[index].ClientAddress = "192.168.1.20";
  }

  ScopedDataFolder data_;
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::unique_ptr<TWebEngine> engine_;
};

}  // namespace qw::test
