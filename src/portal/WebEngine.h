#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ProgramInstance.h"
#include "portal/PageTemplate.h"
#include "portal/PortalNetwork.h"
#include "portal/PortalPages.h"
#include "portal/PortalSessions.h"
#include "portal/TemplateFiles.h"

namespace qw {

class EventLoop;

struct TWebEngineSettings {
  std::string Folder;  // the web folder with the templates
  // How long a connection thread waits for its page; then it answers 503.
  std::chrono::milliseconds PageTimeout{10000};
  // How long a kept template is used before its files are checked for changes again.
  std::chrono::milliseconds TemplateCheckInterval{1000};
  std::string TestLoginId = "QWPLMZ";   // accepted like a host's token
  std::string HomePage = "/login.htm";  // where the redirect page sends the browser
  std::string SampleHomePage = "http://www.example.com/";
  std::string SampleUser = "Mario Rossi";
};

// The language index of an Accept-Language code: it 0, en/us 1, fr 2, es 3, ge/de 4,
// anything with "pt" 5, else the server's current language.
int32_t PortalLanguageOf(std::string_view code);

// True when the lower-cased parameters ask for the portal designer's preview.
bool IsPreviewRequest(std::string_view parameters);

// The token a LAN host's login form carries: 32 upper-case hexadecimal digits, renewed
// when empty or 5 minutes old, emptied by a successful login.
class THostLoginTokens {
 public:
  static constexpr double kLifetimeDays = 5.0 / (24 * 60);
  // The host's token, renewed first when it is empty or too old.
  const std::string& Current(int32_t hostOctet, TDateTime now);
  bool Matches(int32_t hostOctet, std::string_view token) const;
  void Clear(int32_t hostOctet);

 private:
  struct TToken {
    std::string Text;
    TDateTime Created = 0;
  };
  std::array<TToken, 256> tokens_;
};

// The captive portal's page engine: the web server hands it the portal's requests, it
// builds each page in the main thread under ServerLock, one at a time.
class TWebEngine : public TPortalPages {
 public:
  // The main loop pages run in; null: the program's MainLoop().
  explicit TWebEngine(TWebEngineSettings settings, EventLoop* loop = nullptr);
  ~TWebEngine() override;  // waits for a page in flight, drops the queued ones
  TWebEngine(const TWebEngine&) = delete;
  TWebEngine& operator=(const TWebEngine&) = delete;

  // Connection thread: queues the page in the main loop and waits at most PageTimeout.
  // nullopt when it was not built in time (a page not started by then never runs).
  std::optional<std::string> BuildPortalPage(const TPortalRequest& request) override;

  // Main thread: the page for a request, under ServerLock (DispatchPortalPage).
  std::string DispatchPortalPage(const TPortalRequest& request);
  // The substitute sources of transparent redirection (192.168.99.x): a connection of
  // theirs that stayed open would, once the device logs in, carry its next request to
  // this server in place of the site it asks. A LAN on that network only loses keep-alive.
  bool OneRequestPerConnection(const std::string& clientAddress) const override;

  // Installed at start by the engines that own the sessions and the gateway.
  void SetSessions(std::shared_ptr<TPortalSessions> sessions);
  void SetNetwork(std::shared_ptr<TPortalNetwork> network);

  // Pages (main thread, under ServerLock).
  std::string LoginPage(const std::string& body, const std::string& query,
                        const std::string& client, bool ticketForm);
  std::string CheckLoginPage(const std::string& body, const std::string& query,
                             const std::string& client);
  std::string LoginOkPage(const std::string& query, const std::string& client);
  std::string LoginKoPage();
  std::string LogoutPage(const std::string& query, const std::string& client,
                         const std::string& referer);
  std::string TimePage(const std::string& query, const std::string& client);
  std::string TimeDataPage(const std::string& query, const std::string& client);
  std::string NotFoundPage(const std::string& query, const std::string& client);

  struct TAcceptance {
    bool Accepted = false;
    bool FromAccessServer = false;
    bool Preview = false;
    int32_t SessionIndex = -1;
    int32_t HostOctet = 0;  // a LAN client's host number
  };
  TAcceptance AcceptWebRequest(const std::string& client, const std::string& parameters,
                               bool sessionRequired);
  static std::string AccessDeniedPage(const std::string& client, const std::string& accessServer);
  std::string RedirectPage() const;

  void ApplyPageStyles(TPageTemplate& page, int32_t pageNumber) const;
  void FillCommonPlaceholders(TPageTemplate& page, int32_t userId);

  int32_t PortalLanguage() const { return portalLanguage_; }
  THostLoginTokens& Tokens() { return tokens_; }

 private:
  struct TLifeline;
  struct TJob;

  void PostDrain(EventLoop& loop);
  bool DrainPages();
  std::string Dispatch(const TPortalRequest& request);
  std::string Lan2HostSpotLogin(const TAcceptance& acceptance, bool ticketForm);
  TPageTemplate BuildLoginForm(bool ticketForm);
  void SetRegistrationSwitches(TPageTemplate& page) const;
  std::string BuildLoginOkPage(int32_t sessionIndex);
  std::string BuildLoginKoPage(const std::string& login, const std::string& message);
  std::string FillCurrentCredit(const std::optional<TPortalSession>& session) const;
  std::string Tr(int32_t id) const;
  std::optional<TPortalSession> SessionAt(int32_t index);
  bool IsLanHost(const std::array<uint8_t, 4>& octets);
  std::string LanClientAddress(const std::string& client);
  std::string ServerAddress();
  void LogUnavailable(const std::string& text);

  TWebEngineSettings settings_;
  TTemplateFiles templates_;  // the pages' templates, kept while their files stay the same
  EventLoop* loop_;
  std::shared_ptr<TLifeline> lifeline_;
  // Pages waiting for the main thread, and whether a handler that builds them is posted.
  std::mutex queueLock_;
  std::deque<std::shared_ptr<TJob>> queue_;
  bool drainPosted_ = false;
  std::mutex hooksLock_;
  std::shared_ptr<TPortalSessions> sessions_;
  std::shared_ptr<TPortalNetwork> network_;
  int32_t portalLanguage_ = 1;
  THostLoginTokens tokens_;
  std::set<std::string> unavailableLogged_;  // what LogUnavailable has said
};

// The program's portal page engine; exists while the web server does.
extern ProgramInstance<TWebEngine> WebEngine;

}  // namespace qw
