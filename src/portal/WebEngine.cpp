#include "portal/WebEngine.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"
#include "portal/AccountPages.h"
#include "portal/RegistrationPages.h"

namespace qw {

ProgramInstance<TWebEngine> WebEngine("WebEngine");

namespace {

constexpr TDateTime kFreshSessionDays = 10.0 / 86400;  // a login younger than 10 s

// Page style numbers: the message blocks of each page.
constexpr int32_t kStyleLogin = 1;
constexpr int32_t kStyleLoginOk = 8;

constexpr const char* kNoSessionStatus = "00.00.00;0;0";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "#rrggbb" of a colour with red in the low byte.
std::string HtmlColor(int32_t color) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color & 0xFF, (color >> 8) & 0xFF,
                (color >> 16) & 0xFF);
  return text;
}

// Text that goes into a response header: no control characters.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
  return out;
}

// The clock text of a time allowance, with whole days first when there are any.
std::string RemainingTimeText(TDateTime days) {
  if (days < 0) days = 0;
  auto seconds = static_cast<int64_t>(days * 86400 + 0.5);
  int64_t wholeDays = seconds / 86400;
  seconds %= 86400;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return wholeDays > 0 ? std::to_string(wholeDays) + ":" + text : std::string(text);
}

// The header every portal shows until its operator writes his own is one English text in
// every language's slot (and stays so once the settings are saved): each page shows it in
// its own language. Windows-1252, as the pages.
std::string HeaderInLanguage(const std::string& text, int32_t language) {
  static constexpr const char* kDefaultHeader = "Hotspot WI-FI Area";
  static constexpr const char* kHeaders[] = {
      "Area Hotspot WI-FI", "Hotspot WI-FI Area",    "Zone Hotspot WI-FI",
      "Zona Hotspot WI-FI", "WI-FI-Hotspot-Bereich", "\xC1rea Hotspot WI-FI",
  };
  if (text != kDefaultHeader || language < 0 || language > kHighestLanguage) return text;
  return kHeaders[language];
}

void ApplyMessageBlock(TPageTemplate& page, const std::string& block, const TPageWebMessage& m,
                       int32_t language, bool alwaysShown) {
  std::string logo;
  if (!m.DefaultImage && !m.ImageFile.empty()) {
    logo = "style=\"background:url('" + GetImagesRepositoryPath(true) + "/" +
           URLEncode(m.ImageFile, false) +
           "') center left no-repeat; height:" + std::to_string(m.ImageHeight) +
           "px; width:" + std::to_string(m.ImageWidth) + "px; \"";
  }
  page.Set(block + "LOGOSTYLE", logo, TValueContext::Markup);
  std::string style;
  if (!m.DefaultFontHeight)
    style += "font-size:" + std::to_string(std::abs(m.Font.Height)) + "px; ";
  if (!m.DefaultColor) style += "color:" + HtmlColor(m.Font.Color) + "; ";
  if (!m.DefaultFontStyle) {
    if (m.Font.Bold) style += "font-weight:bold; ";
    if (m.Font.Italic) style += "font-style:italic; ";
    if (m.Font.Underline) style += "text-decoration:underline; ";
  }
  page.Set(block + "MESSAGESTYLE", style.empty() ? "" : "Style=\"" + style + "\"",
           TValueContext::Markup);
  std::string text = m.HtmlMsg[static_cast<size_t>(language)];
  if (block == "HEADER") text = HeaderInLanguage(text, language);
  // The operator's own HTML, shown as written.
  page.Set(block + "MESSAGE", text, TValueContext::Markup);
  page.SetVisibility("SHOW" + block + "MESSAGE", !Trim(text).empty() || alwaysShown);
}

}  // namespace

int32_t PortalLanguageOf(std::string_view code) {
  std::string c = ascii::LowerCase(code);
  if (c == "it") return kLanguageItalian;
  if (c == "en" || c == "us") return kLanguageEnglish;
  if (c == "fr") return kLanguageFrench;
  if (c == "es") return kLanguageSpanish;
  if (c == "ge" || c == "de") return kLanguageGerman;
  if (Contains(c, "pt")) return kLanguagePortuguese;
  return CurrentLanguage.load();
}

TWebEngine::TWebEngine(TWebEngineSettings settings)
    : settings_(std::move(settings)),
      templates_(settings_.Folder, settings_.TemplateCheckInterval),
      gatewayRefusals_(std::chrono::seconds(10),
                       [](const std::string& line) { LogQuietly(line, kLogError); }) {}

void TWebEngine::SetSessions(std::shared_ptr<TPortalSessions> sessions) {
  ServerLockGuard guard(ServerLock());
  sessions_ = std::move(sessions);
}

void TWebEngine::SetNetwork(std::shared_ptr<TPortalNetwork> network) {
  ServerLockGuard guard(ServerLock());
  network_ = std::move(network);
}

void TWebEngine::SetAccounts(std::shared_ptr<TPortalAccounts> accounts) {
  ServerLockGuard guard(ServerLock());
  accounts_ = std::move(accounts);
}

// ---- A request's way: its page, its client, the page built ----

std::string TWebEngine::DispatchPortalPage(const TPortalRequest& request) {
  ServerLockGuard guard(ServerLock());
  portalLanguage_ = PortalLanguageOf(request.Language);
  try {
    return BuildPage(request);
  } catch (const std::exception& e) {
    // The path only: the query may hold a password.
    LogServerError(
        std::string(" ") + typeid(e).name() + ":" + e.what() + "#MsgInfo : " + request.Path(),
        kLogError);
  }
  return {};
}

// What a page name leads to.
struct TWebEngine::TPageRoute {
  bool (*matches)(std::string_view uri);
  TPortalClients clients;  // whom the page serves
  bool formParameters;     // the post body counts among the request's parameters
  TPageBuilder build;
  bool refresh;  // the consoles reload after the page
};

std::string TWebEngine::BuildPage(const TPortalRequest& request) {
  const TPageRoute* route = RouteOf(request.PortalUri);
  if (!route) return {};  // no page has that name: an empty page
  const TPortalAdmission admission(sessions_.get(), network_.get());
  TPortalRequest r = request;
  r.ClientAddress = admission.LanClientAddress(request.ClientAddress);
  const std::string parameters = route->formParameters ? r.Query() + "&" + r.PostBody : r.Query();
  const TPortalAcceptance client = admission.Admit(r.ClientAddress, parameters, route->clients);
  std::string page = (this->*route->build)(r, client);
  if (route->refresh && network_) network_->NetworkInfoChanged();
  return page;
}

// The page names, tested in this order against the lower-cased URI (query included); the
// first that matches builds the page.
const TWebEngine::TPageRoute* TWebEngine::RouteOf(const std::string& uri) {
  using C = TPortalClients;
  static const TPageRoute kRoutes[] = {
      {[](std::string_view u) { return Contains(u, "checklogin.htm"); }, C::kLanHosts, true,
       &TWebEngine::CheckLoginPage, true},
      {[](std::string_view u) {
         return Contains(u, "/login.htm") || Contains(u, "/loginticket.htm");
       },
       C::kClients, true, &TWebEngine::LoginPage, true},
      {[](std::string_view u) { return Contains(u, "/cp.htm"); }, C::kSessionHolders, true,
       &TWebEngine::ControlPanelPage, false},
      {[](std::string_view u) { return Contains(u, "/paypalipn.htm"); }, C::kAnyone, false,
       &TWebEngine::PaymentNotificationPage, true},
      {[](std::string_view u) { return Contains(u, "logout.htm"); }, C::kSessionHolders, false,
       &TWebEngine::LogoutPage, true},
      {[](std::string_view u) { return Contains(u, "setup.htm"); }, C::kAnyone, false,
       &TWebEngine::SetupPage, false},
      {[](std::string_view u) { return Contains(u, "usermessage.htm"); }, C::kSessionHolders, false,
       &TWebEngine::UserMessagePage, false},
      {[](std::string_view u) { return Contains(u, "/time.htm"); }, C::kSessionHolders, false,
       &TWebEngine::TimePage, false},
      {[](std::string_view u) { return u == "/notfound.htm" || u == "/"; }, C::kClients, false,
       &TWebEngine::NotFoundPage, false},
      {[](std::string_view u) { return Contains(u, "/registersms.htm"); }, C::kClients, true,
       &TWebEngine::RegisterSmsPage, true},
      {[](std::string_view u) { return Contains(u, "/changedata.htm"); }, C::kSessionHolders, true,
       &TWebEngine::ChangeDataPage, false},
      {[](std::string_view u) { return Contains(u, "/shop.htm"); }, C::kClients, true,
       &TWebEngine::ShopPage, false},
      {[](std::string_view u) { return Contains(u, "/termsofuse.htm"); }, C::kClients, false,
       &TWebEngine::TermsOfUsePage, false},
      {[](std::string_view u) { return Contains(u, "/buyticket.htm"); }, C::kClients, true,
       &TWebEngine::BuyTicketPage, false},
      {[](std::string_view u) { return Contains(u, "timedata.htm"); }, C::kSessionHolders, false,
       &TWebEngine::TimeDataPage, false},
      {[](std::string_view u) { return Contains(u, "/registerweb.htm"); }, C::kClients, true,
       &TWebEngine::RegisterWebPage, true},
      {[](std::string_view u) { return Contains(u, "loginok.htm"); }, C::kSessionHolders, false,
       &TWebEngine::LoginOkPage, false},
      {[](std::string_view u) { return Contains(u, "loginko.htm"); }, C::kAnyone, false,
       &TWebEngine::LoginKoPage, false},
  };
  for (const TPageRoute& route : kRoutes)
    if (route.matches(uri)) return &route;
  return nullptr;
}

bool TWebEngine::IsPaymentNotification(const std::string& uri) {
  const TPageRoute* route = RouteOf(uri);
  return route && route->build == &TWebEngine::PaymentNotificationPage;
}

bool TWebEngine::IsSmsRegistration(const std::string& uri) {
  const TPageRoute* route = RouteOf(uri);
  return route && route->build == &TWebEngine::RegisterSmsPage;
}

// ---- Check login: the LAN login form's post ----

std::string TWebEngine::CheckLoginPage(const TPortalRequest& r, const TPortalAcceptance& client) {
  if (client.Preview) return BuildLoginOkPage(-1);
  if (r.PostBody.empty()) {
    const TPortalAdmission admission(sessions_.get(), network_.get());
    return ControlPanelPage(
        r, admission.Admit(r.ClientAddress, r.Query(), TPortalClients::kSessionHolders));
  }
  std::string params = UpperCase(Trim(r.PostBody)) + "&";
  std::string token = PortalParam("IdUsrValue", params);
  TPortalLoginRequest request;
  request.Login = PortalParam("UserID", params);
  request.Password = PortalParam("Password", params);
  if (Contains(params, "CODE")) request.Code = PortalParam("CODE", params);
  request.ClientAddress = r.ClientAddress;
  std::string error = Tr(149);
  int32_t index = -1;
  if (client.Accepted) {  // a LAN host: only they log in through the form
    int32_t host = client.HostOctet;
    request.MacAddress = network_ ? UpperCase(network_->HostMac(host)) : std::string();
    // A form the page filled and sent by itself: not filled again for this device.
    if (SameText(PortalParam("AutoLogin", params), "true") && sessions_ &&
        !request.MacAddress.empty())
      sessions_->DisableAutoLogin(request.MacAddress);
    bool tokenOk = tokens_.Matches(host, token) ||
                   (!settings_.TestLoginId.empty() && SameText(token, settings_.TestLoginId));
    if (!request.Code.empty() || tokenOk) {
      if (!sessions_) {
        LogUnavailable("Portal login not available yet");
      } else {
        TPortalLoginResult result = sessions_->Login(request);
        index = result.SessionIndex;
        if (index < 0) error = result.ErrorMsg;
      }
    }
    if (index >= 0) tokens_.Clear(host);
  }
  if (index >= 0) return BuildLoginOkPage(index);
  // The refusal offers the form again with the login as the customer typed it.
  return BuildLoginKoPage(Trim(PortalParam("UserID", r.PostBody + "&")), error);
}

// ---- Login form ----

std::string TWebEngine::LoginPage(const TPortalRequest& r, const TPortalAcceptance& client) {
  if (!client.Accepted) return AccessDeniedPage(r.ClientAddress, "");
  if (client.FromAccessServer) return GatewayLogin(r, client);
  return Lan2HostSpotLogin(client, Contains(r.PortalUri, "/loginticket.htm"),
                           PortalParam("userurl", r.Query()));
}

std::string TWebEngine::Lan2HostSpotLogin(const TPortalAcceptance& a, bool ticketForm,
                                          const std::string& userUrl) {
  TPageTemplate page = BuildLoginForm(ticketForm);
  std::string postLogin =
      ServerConfig->CaptivePortal.ShowTermsOfUse ? "termsofuse.htm" : "checklogin.htm";
  page.Set("POSTLOGINPAGE", postLogin);
  FillGatewayFields(page, {});
  FillAutoLoginValues(page, a.Preview || !network_ ? std::string() : network_->HostMac(a.HostOctet),
                      userUrl);
  SetRegistrationSwitches(page);
  if (a.Preview) {
    page.Set("IDUSRVALUE", "");
  } else {
    page.Set("IDUSRVALUE", tokens_.Current(a.HostOctet, Now()));
  }
  ApplyPageStyles(page, kStyleLogin);
  FillCommonPlaceholders(page, 0);
  if (!a.Preview) {
    // A customer who came back to recharge logs in anew through the form.
    auto s = SessionAt(a.SessionIndex);
    if (s && s->RechargeMode) sessions_->Logout(a.SessionIndex, true, portalLanguage_);
  }
  return page.Render();
}

void TWebEngine::FillAutoLoginValues(TPageTemplate& page, const std::string& mac,
                                     const std::string& userUrl) {
  std::optional<TPortalSessions::TAutoLogin> values;
  const std::string url = LowerCase(userUrl);
  if (sessions_ && !mac.empty() && !Contains(url, "logout") && !Contains(url, "exit"))
    values = sessions_->AutoLoginValues(UpperCase(mac));
  page.Set("AutoLogin", values ? "true" : "false");
  page.Set("LoginValue", values ? values->Login : std::string(), TValueContext::Script);
  page.Set("PasswordValue", values ? values->Password : std::string(), TValueContext::Script);
}

TPageTemplate TWebEngine::BuildLoginForm(bool ticketForm) {
  TPageTemplate page(templates_, ticketForm ? "LoginTicket.htm" : "Login.htm");
  page.Set("TITLE", Tr(1253));
  page.Set("REGISTEREDUSERS", Tr(270));
  page.Set("PREPAIDTICKETS", Tr(271));
  page.Set("LB_USERNAME", Tr(184));
  page.Set("LB_PASSWORD", Tr(185));
  page.Set("LB_LOGIN", Tr(183));
  page.Set("LB_CODE", Tr(239));
  page.Set("LOGINBOXREGISTEREDUSERSMESSAGE", Tr(1214));
  bool sms = ServerConfig->UseWIFI;
  bool web = ServerConfig->CaptivePortal.UseWebRegistration;
  page.Set("REGISTERPAGE", sms ? "registersms.htm" : (web ? "registerweb.htm" : ""));
  page.SetVisibility("SHOWREGISTEREDUSERSMESSAGE", sms || web);
  page.Set("LOGINBOXPREPAIDTICKETSMESSAGE",
           "<a href=buyticket.htm>" + TPageTemplate::Escape(Tr(1219), TValueContext::Html) + "</a>",
           TValueContext::Markup);
  const TCaptivePortalConfig& cp = ServerConfig->CaptivePortal;
  page.SetVisibility("SHOWPREPAIDTICKETMESSAGE", cp.AllowTicketsPurchaising);
  bool accountBox = cp.AllowLoginPassword && !ticketForm;
  bool ticketBox = cp.AllowTickets;
  page.SetVisibility("SHOWREGISTEREDUSERSBOX", accountBox);
  page.SetVisibility("SHOWPREPAIDTICKETBOX", ticketBox);
  page.Set("BUTTONREGISTEREDUSERSTYPE", accountBox && !ticketBox ? "submit" : "button");
  page.Set("BUTTONTICKETSTYPE", ticketBox && !accountBox ? "submit" : "button");
  return page;
}

void TWebEngine::SetRegistrationSwitches(TPageTemplate& page) const {
  bool web = ServerConfig->CaptivePortal.UseWebRegistration;
  if (ServerConfig->UseWIFI) {
    page.SetVisibility("DisplayCode", false);
    page.SetVisibility("DisplayRegWEB", false);
    page.SetVisibility("DisplayRegSMS", true);
  } else {
    page.SetVisibility("DisplayRegSMS", false);
    page.SetVisibility("DisplayCode", web);
    page.SetVisibility("DisplayRegWEB", web);
  }
}

// ---- Logout and time ----

std::string TWebEngine::LogoutPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  std::string message;
  std::string redirect;
  auto s = SessionAt(a.SessionIndex);
  if (a.Accepted && a.Preview) {
    message = Tr(244) + ".";
  } else if (a.Accepted && s) {
    if (s->ConnectionKind == 3) {
      message = "Logout request sent !";
      redirect = "window.location.href=\"" +
                 TPageTemplate::Escape(s->GatewayLogoutUrl, TValueContext::Script) + "\";";
    } else {
      std::optional<std::string> info = sessions_->Logout(a.SessionIndex, false, portalLanguage_);
      // A session that could not be closed is not shown as logged out.
      message = info ? Tr(244) + ".\n" + *info : Tr(249) + ".";
    }
  } else {
    message = Tr(247) + ".";
  }
  std::string escaped = TPageTemplate::Escape(message, TValueContext::Html);
  escaped = ReplaceAllStr("\n", "<BR>", escaped);
  std::string paragraph =
      Contains(ascii::LowerCase(r.Referer), "time.htm")
          ? "<p align=\"left\" style=\"text-align:left;font-family:Verdana;font-size:x-small\">"
          : "<p align=\"center\" style=\"text-align:center;font-family:Verdana;font-size:22px;"
            "line-height:28px;font-weight:bold\">";
  TPageTemplate page(templates_, "Logout.htm");
  page.Set("Message", paragraph + escaped + "</p>", TValueContext::Markup);
  page.Set("Redirect", redirect, TValueContext::Markup);
  page.Set("TITLE", Tr(1234));
  ApplyPageStyles(page, kStyleLogin);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

std::string TWebEngine::TimePage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (IsStranger(a)) return AccessDeniedPage(r.ClientAddress, "");
  auto s = SessionAt(a.SessionIndex);
  TPageTemplate page(templates_, "Time.htm");
  page.Set("LOCALE", s ? "true" : "false", TValueContext::Script);
  page.Set("SPECUSER", s ? "?Username=" + URLEncode(s->Login, false) : std::string());
  page.Set("USERCREDITDATA", s ? s->WebStatusText : std::string(kNoSessionStatus),
           TValueContext::Script);
  page.Set("LOGOUT", "Logout");
  page.Set("CPANEL", "C. Panel");
  page.Set("TIME", Tr(197));
  page.Set("REMAINING", Tr(326));
  page.Set("THEME", ServerConfig->CaptivePortal.Theme, TValueContext::Url);
  FillCommonPlaceholders(page, s ? s->UserId : 0);
  return page.Render();
}

std::string TWebEngine::NotFoundPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (!a.Accepted) return AccessDeniedPage(r.ClientAddress, "");
  if (a.FromAccessServer) return RedirectPage(r, "");
  TPageTemplate page(templates_, "notfound.htm");
  page.Set("MESSAGE", Tr(1279));
  page.Set("TITLE", Tr(1279));
  ApplyPageStyles(page, kStyleLogin);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

std::string TWebEngine::TimeDataPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  if (IsStranger(a)) return AccessDeniedPage(r.ClientAddress, "");
  auto s = SessionAt(a.SessionIndex);
  return s ? s->WebStatusText : std::string(kNoSessionStatus);
}

// A refused client that is no host of the LAN: a LAN host without a session sees the
// pages without data, anyone else the access-denied page.
bool TWebEngine::IsStranger(const TPortalAcceptance& a) {
  return !a.Accepted && a.HostOctet == 0;
}

// ---- Login accepted / refused ----

std::string TWebEngine::LoginOkPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  const std::string query = r.Query();
  std::string lower = ascii::LowerCase(query);
  if (Contains(lower, "challenge=")) {
    std::string res = PortalParam("res", lower);
    size_t from = lower.find("res=");
    std::string rest = from == std::string::npos ? std::string() : query.substr(from);
    std::string target;
    if (res == "notyet" || res == "logoff") target = "login.htm";
    if (res == "failed" || res == "already") target = "loginko.htm";
    if (!target.empty()) {
      return "HTTP/1.1 302 Temporary Redirect\r\nLocation: " + target + "?" + HeaderSafe(rest) +
             "\r\nContent-Length: 0\r\nCache-control: no-cache\r\n\r\n";
    }
  }
  if (!a.Accepted) return AccessDeniedPage(r.ClientAddress, "");
  auto s = SessionAt(a.SessionIndex);
  if (!s) return BuildLoginOkPage(-1);
  if (Now() - s->LoginTime >= kFreshSessionDays) return ControlPanelPage(r, a);
  return BuildLoginOkPage(a.SessionIndex);
}

std::string TWebEngine::BuildLoginOkPage(int32_t sessionIndex) {
  TPageTemplate page(templates_, "LoginOK.htm");
  auto s = SessionAt(sessionIndex);
  std::string specUser = s ? "?Username=" + URLEncode(s->Login, false) : std::string();
  auto link = [&](const std::string& target, int32_t text) {
    return "<a href=\"" + target + TPageTemplate::Escape(specUser, TValueContext::Html) + "\">" +
           TPageTemplate::Escape(Tr(text), TValueContext::Html) + "</a>";
  };
  page.Set("TITLEBOX", Tr(1226));
  page.Set("RECHARGELINK", link("shop.htm", 1227), TValueContext::Markup);
  page.Set("TITLE", Tr(1212));
  page.Set(
      "POPUPLINK",
      "<a href=\"javascript:;\">" + TPageTemplate::Escape(Tr(1285), TValueContext::Html) + "</a>",
      TValueContext::Markup);
  page.Set("LOGOUTLINK", link("logout.htm", 1234), TValueContext::Markup);
  page.Set("STARTINTERNETSURFING", Tr(1211));
  page.Set("BOOKMARKMESSAGE", Tr(1215));
  page.Set("CHANGEDATALINK", link("changedata.htm", 1223), TValueContext::Markup);
  page.Set("SPECUSER", specUser);
  ApplyPageStyles(page, kStyleLoginOk);
  page.Set("CURRENTCREDIT", FillCurrentCredit(s));
  bool recharge = true;
  bool logoutInfo = false;
  std::string logoutTarget;
  if (!s) {
    page.SetVisibility("SHOWCHANGEDATA", true);
    page.Set("USER", settings_.SampleUser);
    page.Set("HOMEPAGE", settings_.SampleHomePage);
    page.Set("MESSAGETOUSER", "");
    page.Set("MESSAGETOUSERPARAMS", "");
  } else {
    page.Set("USER", s->FirstName + " " + s->LastName);
    page.SetVisibility("SHOWCHANGEDATA", !s->TicketUser);
    recharge = (ServerConfig->UsePayPal || s->NavigationMode == 1) && !s->TicketUser;
    page.Set("HOMEPAGE", s->HomePage);
    std::string params;
    if (s->MessagePopup) {
      params = "width=" + std::to_string(s->MessageWidth) +
               ",height=" + std::to_string(s->MessageHeight);
      if (s->MessageFullScreen) params += ",fullscreen=yes";
    }
    page.Set("MESSAGETOUSERPARAMS", params);
    page.Set("MESSAGETOUSER", "");
    if (s->ConnectionKind == 1) {
      logoutTarget = "logout";
    } else if (s->ConnectionKind == 3) {
      // The remote location's kind of router says how its customers log out.
      int32_t router = sessions_->LocationRouterType(s->AccessServerId);
      if (router == 0) logoutTarget = "exit";
      if (router == 1 || router == 4) logoutTarget = "logout";
      if (router == 2) logoutTarget = ServerAddress() + "/logout.htm?Username=" + s->Login;
      logoutInfo = router != 3 && !logoutTarget.empty();
    }
  }
  page.Set("LOGOUTINFOMESSAGE", TranslateInWith(1554, portalLanguage_, logoutTarget));
  page.SetVisibility("SHOWRECHARGE", recharge);
  page.SetVisibility("SHOWSTARTSURFING", true);
  page.SetVisibility("SHOWCREDIT", true);
  page.SetVisibility("SHOWLOGOUT", true);
  page.SetVisibility("SHOWTIME", true);
  page.SetVisibility("SHOWLOGOUTINFOMESSAGE", logoutInfo);
  FillCommonPlaceholders(page, s ? s->UserId : 0);
  // A remote location's customer reaches this server by the address his router knows.
  if (s && s->ConnectionKind == 3) {
    if (auto address = sessions_->LocationServerAddress(s->AccessServerId))
      page.Set("SERVER", *address);
  }
  return page.Render();
}

std::string TWebEngine::LoginKoPage(const TPortalRequest&, const TPortalAcceptance&) {
  return BuildLoginKoPage("", Tr(149));
}

std::string TWebEngine::BuildLoginKoPage(const std::string& login, const std::string& message,
                                         int32_t pageStyle) {
  TPageTemplate page(templates_, "LoginKO.htm");
  page.Set("TITLE", Tr(1213));
  page.Set("TITLEBOX", Tr(1213));
  // The shipped text holds its link to the login form, which fills in the login it is
  // given.
  std::string home = Tr(1068);
  if (!login.empty())
    home = ReplaceAllStr("href=login.htm",
                         "href=\"login.htm?Username=" +
                             TPageTemplate::Escape(URLEncode(login, false), TValueContext::Html) +
                             "\"",
                         home);
  page.Set("HOMELINK", home, TValueContext::Markup);
  page.Set("ERRORMESSAGE", CapitalizeWords(message, true));
  std::string specUser = login.empty() ? std::string() : "?Username=" + URLEncode(login, false);
  page.Set("RECHARGELINK",
           "<a href=\"shop.htm" + TPageTemplate::Escape(specUser, TValueContext::Html) + "\">" +
               TPageTemplate::Escape(Tr(1227), TValueContext::Html) + "</a>",
           TValueContext::Markup);
  ApplyPageStyles(page, pageStyle);
  // Kept hidden: whether it shows would tell a stranger that a login (and a password
  // digest) exists, and the gateway's failure page and a form without its token reach here
  // without a counted login attempt.
  page.SetVisibility("SHOWRECHARGE", false);
  page.SetVisibility("SHOWHOME", true);
  page.SetVisibility("SHOWERRORMESSAGE", true);
  page.Set("SPECUSER", specUser);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

// The page's numbers are written as its language writes them (a decimal comma in all
// but English); the rest of the regional formats are the server's.
TFormatSettings TWebEngine::PageNumberFormat() const {
  TFormatSettings fs = FormatSettings();
  switch (portalLanguage_) {
    case kLanguageEnglish:
      fs.DecimalSeparator = '.';
      fs.ThousandSeparator = ',';
      break;
    case kLanguageFrench:
      fs.DecimalSeparator = ',';
      fs.ThousandSeparator = ' ';
      break;
    case kLanguageItalian:
    case kLanguageSpanish:
    case kLanguageGerman:
    case kLanguagePortuguese:
      fs.DecimalSeparator = ',';
      fs.ThousandSeparator = '.';
      break;
    default:
      break;
  }
  return fs;
}

std::string TWebEngine::FillCurrentCredit(const std::optional<TPortalSession>& s) const {
  const TFormatSettings fs = PageNumberFormat();
  if (!s) return Tr(246) + " : " + fs.CurrencyString + " " + AmountToText(15.0, fs);
  switch (s->NavigationMode) {
    case 0:
      return Tr(171) + " : " + fs.CurrencyString + " " + AmountToText(s->RemainingCredit, fs);
    case 1:
      return Tr(246) + " : " + fs.CurrencyString + " " + AmountToText(s->RemainingCredit, fs);
    case 2:
      return Tr(493) + " : " + KBytesToText(s->RemainingTrafficKBytes, fs);
    case 3:
      return Tr(494) + " : " + DateToStr(s->FlatPeriodEnd);
    case 4:
      return Tr(492) + " : " + RemainingTimeText(s->RemainingTime);
    default:
      return Tr(495);
  }
}

// ---- Account pages ----

std::string TWebEngine::ControlPanelPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TAccountPages(*this).ControlPanel(r, a);
}

std::string TWebEngine::SetupPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TAccountPages(*this).Setup(r, a);
}

std::string TWebEngine::UserMessagePage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TAccountPages(*this).UserMessage(r, a);
}

std::string TWebEngine::ChangeDataPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TAccountPages(*this).ChangeData(r, a);
}

std::string TWebEngine::TermsOfUsePage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TAccountPages(*this).TermsOfUse(r, a);
}

// ---- Registration pages ----

std::string TWebEngine::RegisterWebPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TRegistrationPages(*this).RegisterWeb(r, a);
}

std::string TWebEngine::RegisterSmsPage(const TPortalRequest& r, const TPortalAcceptance& a) {
  return TRegistrationPages(*this).RegisterSms(r, a);
}

// ---- Fixed pages ----

std::string TWebEngine::AccessDeniedPage(const std::string& client,
                                         const std::string& accessServer) {
  std::string text = "<html><body><center><h1>You can't access this page";
  if (!client.empty()) text += " using IP " + TPageTemplate::Escape(client, TValueContext::Html);
  if (!accessServer.empty()) {
    if (!client.empty()) text += " and ";
    text += " NAS Identifer \"" + TPageTemplate::Escape(accessServer, TValueContext::Html) + "\"";
  }
  return text + "</h1></center></body></html>";
}

std::string TWebEngine::RedirectPage(const TPortalRequest& r, const std::string& accessServer) {
  if (HomePageLeadsBack()) return AccessDeniedPage(r.ClientAddress, accessServer);
  std::string target = TPageTemplate::Escape(settings_.HomePage, TValueContext::Html);
  return "<html><head><title>Redirect to login page</title>"
         "<meta http-equiv=\"Cache-Control\" content=\"no-cache\">"
         "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         target + "\"></head><body>Redirecting...</body></html>";
}

// Whether the home page is a page of this server that gives the clients of the redirect
// page (those of outside access servers without a gateway's values) the redirect page
// again: the login page, the root or the not-found page. An empty home page is the page
// itself.
bool TWebEngine::HomePageLeadsBack() {
  std::string target = LowerCase(Trim(settings_.HomePage));
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos) {
    const size_t hostStart = scheme + 3;
    const size_t path = target.find('/', hostStart);
    std::string host =
        target.substr(hostStart, path == std::string::npos ? path : path - hostStart);
    host = host.substr(0, host.find(':'));
    if (host != ServerAddress() && host != "localhost" && host != "127.0.0.1") return false;
    target = path == std::string::npos ? "/" : target.substr(path);
  } else if (target.empty() || target.front() != '/') {
    target = "/" + target;  // relative to the page asked, which is in the root or below
  }
  target = target.substr(0, target.find('#'));
  if (IsPreviewRequest(target)) return false;
  const TPageRoute* route = RouteOf(target);
  return route &&
         (route->build == &TWebEngine::LoginPage || route->build == &TWebEngine::NotFoundPage);
}

// ---- Shared builders ----

void TWebEngine::ApplyPageStyles(TPageTemplate& page, int32_t pageNumber) const {
  if (!ServerConfig.Exists()) return;
  const TCaptivePortalConfig& cp = ServerConfig->CaptivePortal;
  page.Set("THEME", cp.Theme, TValueContext::Url);
  const TPageSlot& common = cp.Pages[0];
  ApplyMessageBlock(page, "HEADER", common.Top, portalLanguage_, true);
  if (!common.Top.DefaultImage && !common.Top.ImageFile.empty()) {
    page.Set("MIDDLEHEADERSTYLE",
             "style=\"height:" + std::to_string(common.Top.ImageHeight) + "px;\"",
             TValueContext::Markup);
  } else {
    page.Set("MIDDLEHEADERSTYLE", "", TValueContext::Markup);
  }
  ApplyMessageBlock(page, "FOOTER", common.Bottom, portalLanguage_, true);
  const TPageSlot& slot = cp.Pages.at(static_cast<size_t>(pageNumber));
  ApplyMessageBlock(page, "TOP", slot.Top, portalLanguage_, true);
  ApplyMessageBlock(page, "BOTTOM", slot.Bottom, portalLanguage_, true);
  ApplyMessageBlock(page, "TIPS", slot.Tips, portalLanguage_, false);
  std::string body;
  if (!cp.DefaultBackgroundImage && !cp.BackgroundImage.empty())
    body += "background-image:url('" + GetImagesRepositoryPath(true) + "/" +
            URLEncode(cp.BackgroundImage, false) + "'); ";
  if (!cp.DefaultBackgroungColor)
    body += "background-color:" + HtmlColor(cp.BackgroundColor) + "; ";
  page.Set("BODYSTYLE", body.empty() ? "" : "Style=\"" + body + "\"", TValueContext::Markup);
}

void TWebEngine::FillCommonPlaceholders(TPageTemplate& page, int32_t userId) {
  page.Set("SERVER", ServerAddress());
  if (userId <= 0) return;
  page.Set("IDUser", std::to_string(userId));
  if (!sessions_) return;
  if (auto s = SessionAt(sessions_->IndexOfUser(userId)))
    page.Set("User", s->FirstName + " " + s->LastName);
}

std::string TWebEngine::Tr(int32_t id) const {
  return TranslateIn(id, portalLanguage_);
}

std::optional<TPortalSession> TWebEngine::SessionAt(int32_t index) {
  if (index < 0 || !sessions_) return std::nullopt;
  return sessions_->Session(index);
}

std::string TWebEngine::ServerAddress() {
  return network_ ? network_->LanAddress() : std::string();
}

// Said once per text, so that clients cannot fill the log.
void TWebEngine::LogUnavailable(const std::string& text) {
  if (unavailableLogged_.size() < 64 && unavailableLogged_.insert(text).second)
    LogQuietly(text, kLogNotice);
}

}  // namespace qw
