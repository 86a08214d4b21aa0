#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CommonQuaywise/LogBursts.h"
#include "platform/FormatSettings.h"
#include "platform/ProgramInstance.h"
#include "portal/GatewayLogin.h"
#include "portal/HostLoginTokens.h"
#include "portal/PageTemplate.h"
#include "portal/PortalAccounts.h"
#include "portal/PortalAdmission.h"
#include "portal/PortalNetwork.h"
#include "portal/PortalPages.h"
#include "portal/PortalQuotas.h"
#include "portal/PortalSessions.h"
#include "portal/ShopOrders.h"
#include "portal/TemplateFiles.h"

namespace qw {

struct TWebEngineSettings {
  std::string Folder;  // the web folder with the templates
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

// The captive portal's page engine. In the main thread, one page at a time and holding
// ServerLock, it finds the page a request names, has the client admitted
// (TPortalAdmission) and builds the page from its template, the session and the portal
// settings. The requests reach it through TPortalPageQueue.
class TWebEngine {
 public:
  explicit TWebEngine(TWebEngineSettings settings);
  TWebEngine(const TWebEngine&) = delete;
  TWebEngine& operator=(const TWebEngine&) = delete;

  // Installed at start by the engines that own the sessions and the gateway; takes
  // ServerLock, so a page never sees them change while it is built.
  void SetSessions(std::shared_ptr<TPortalSessions> sessions);
  void SetNetwork(std::shared_ptr<TPortalNetwork> network);
  void SetAccounts(std::shared_ptr<TPortalAccounts> accounts);

  // Main thread, takes ServerLock: the page for a request (DispatchPortalPage); empty when
  // no page has the request's name or the page failed (logged).
  std::string DispatchPortalPage(const TPortalRequest& request);

  // The language of the page being built; caller holds ServerLock.
  int32_t PortalLanguage() const { return portalLanguage_; }

  static std::string AccessDeniedPage(const std::string& client, const std::string& accessServer);
  // Whether the URI names the payment notification page (its post-back runs first).
  static bool IsPaymentNotification(const std::string& uri);
  // Whether the URI names the SMS registration page (its SMS goes out first).
  static bool IsSmsRegistration(const std::string& uri);

 private:
  friend class TAccountPages;  // the account pages are built of the engine's parts
  friend class TRegistrationPages;
  struct TPageRoute;
  using TPageBuilder = std::string (TWebEngine::*)(const TPortalRequest& request,
                                                   const TPortalAcceptance& client);

  std::string BuildPage(const TPortalRequest& request);
  static const TPageRoute* RouteOf(const std::string& uri);

  // The pages: caller holds ServerLock; the request's client is the admitted one.
  std::string CheckLoginPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string LoginPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string LogoutPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string TimePage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string NotFoundPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string TimeDataPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string LoginOkPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string LoginKoPage(const TPortalRequest& request, const TPortalAcceptance& client);
  // The account pages (TAccountPages).
  std::string ControlPanelPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string SetupPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string UserMessagePage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string ChangeDataPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string TermsOfUsePage(const TPortalRequest& request, const TPortalAcceptance& client);
  // The registration pages (TRegistrationPages).
  std::string RegisterWebPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string RegisterSmsPage(const TPortalRequest& request, const TPortalAcceptance& client);
  // The page that sends the browser to the home page; the access-denied page (naming the
  // access server when given) where the home page would only lead back to a redirect page.
  std::string RedirectPage(const TPortalRequest& request, const std::string& accessServer);
  bool HomePageLeadsBack();
  // Outside access gateways' login (GatewayLogin.cpp); caller holds ServerLock.
  std::string GatewayLogin(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string GatewayLoginFlow(const TGatewayParams& p, const TPortalRequest& request,
                               const std::optional<TPortalSessions::TGatewayLocation>& location);
  std::string GatewayAnswerPage(const TGatewayParams& p, const TPortalRequest& request,
                                const std::optional<TPortalSessions::TGatewayLocation>& location);
  static bool IsRouterOf(const TPortalSessions::TGatewayLocation& location,
                         const std::string& uamIp);
  std::string GatewayLoginForm(const TGatewayParams& p);
  std::string GatewaySuccessPage(const TGatewayParams& p, const TPortalRequest& request);
  std::string GatewayFailurePage(const TGatewayParams& p);
  std::string LoggedOutPage();
  static void FillGatewayFields(TPageTemplate& page, const TGatewayParams& p);
  // The payment notification's answer (PaymentNotification.cpp: TPaymentValidator applies
  // the notification before); caller holds ServerLock.
  std::string PaymentNotificationPage(const TPortalRequest& request,
                                      const TPortalAcceptance& client);
  // The shop and ticket pages (ShopPages.cpp); caller holds ServerLock.
  struct TShopCustomer {
    bool Found = false;
    std::string Login;
    int32_t IdUser = 0;
    int32_t Mode = 0;     // the mode selected
    int32_t OwnMode = 0;  // the customer's own
    int32_t Plan = 0;
    std::string Mac;
    int32_t SessionIndex = -1;
  };
  struct TShopOutcome {
    bool Completed = false;
    bool Denied = false;
    std::string Error;                       // markup
    std::optional<std::string> PaymentPage;  // the page that posts the payment form
  };
  std::string ShopPage(const TPortalRequest& request, const TPortalAcceptance& client);
  std::string BuyTicketPage(const TPortalRequest& request, const TPortalAcceptance& client);
  TShopCustomer ShopCustomer(const std::string& params, const TPortalAcceptance& client);
  void ShopPaymentComplete(TPageTemplate& page, const std::string& params,
                           const TPortalAcceptance& client);
  void FillShopModes(TPageTemplate& page, const TShopCustomer& customer);
  void FillSubscriptionOptions(TPageTemplate& page, const TShopCustomer& customer);
  TShopOutcome UseRechargeCode(TPageTemplate& page, const std::string& params,
                               TShopCustomer& customer, const std::string& clientAddress);
  TShopOutcome BuildShopPayment(const std::string& params, const std::string& referer,
                                const TShopCustomer& customer, bool package);
  std::string ShopOutcomePage(TPageTemplate& page, const TShopOutcome& outcome, int32_t pageStyle);
  std::string DoPayPage(const std::string& formFields);
  void FillTicketOptions(TPageTemplate& page, int32_t mode);
  TShopOutcome BuildTicketPayment(const std::string& params, const std::string& referer,
                                  int32_t mode, const std::string& email,
                                  const std::string& client);
  static bool IsStranger(const TPortalAcceptance& client);

  // What the pages are built of.
  std::string Lan2HostSpotLogin(const TPortalAcceptance& client, bool ticketForm,
                                const std::string& userUrl);
  // "%AutoLogin%", "%LoginValue%" and "%PasswordValue%": the device's own login when it may
  // be logged in by its MAC and the page is not reached from a logout ("userurl").
  void FillAutoLoginValues(TPageTemplate& page, const std::string& mac, const std::string& userUrl);
  TPageTemplate BuildLoginForm(bool ticketForm);
  void SetRegistrationSwitches(TPageTemplate& page) const;
  std::string BuildLoginOkPage(int32_t sessionIndex);
  static constexpr int32_t kStyleLoginKo = 9;  // the login-failed page's style page
  std::string BuildLoginKoPage(const std::string& login, const std::string& message,
                               int32_t pageStyle = kStyleLoginKo);
  std::string FillCurrentCredit(const std::optional<TPortalSession>& session) const;
  TFormatSettings PageNumberFormat() const;
  void ApplyPageStyles(TPageTemplate& page, int32_t pageNumber) const;
  void FillCommonPlaceholders(TPageTemplate& page, int32_t userId);
  std::string Tr(int32_t id) const;
  std::optional<TPortalSession> SessionAt(int32_t index);
  std::string ServerAddress();
  void LogUnavailable(const std::string& text);

  // Constant after construction.
  const TWebEngineSettings settings_;
  // Guarded by ServerLock.
  TTemplateFiles templates_;  // the pages' templates, kept while their files stay the same
  std::shared_ptr<TPortalSessions> sessions_;
  std::shared_ptr<TPortalNetwork> network_;
  std::shared_ptr<TPortalAccounts> accounts_;
  int32_t portalLanguage_ = 1;
  THostLoginTokens tokens_;
  TPortalQuotas quotas_;  // what one client may take: registrations, ticket reservations
  std::set<std::string> unavailableLogged_;  // what LogUnavailable has said
  TLogBursts gatewayRefusals_;               // outside-gateway logins sent back to no router
};

// The program's portal page engine; exists while the web server does.
extern ProgramInstance<TWebEngine> WebEngine;

}  // namespace qw
