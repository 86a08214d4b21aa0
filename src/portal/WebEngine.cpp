#include "portal/WebEngine.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <typeinfo>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "platform/EventLoop.h"
#include "platform/FormatSettings.h"
#include "platform/Random.h"
#include "sessions/LocationsManager.h"

namespace qw {

ProgramInstance<TWebEngine> WebEngine("WebEngine");

namespace {

constexpr TDateTime kFreshSessionDays = 10.0 / 86400;  // a login younger than 10 s

// Transparent redirection hands a LAN host's web requests to this server from
// 192.168.99.<host octet>.
bool IsRedirectionSource(const std::optional<std::array<uint8_t, 4>>& address) {
  return address && (*address)[0] == 192 && (*address)[1] == 168 && (*address)[2] == 99;
}

// Page style numbers: the message blocks of each page.
constexpr int32_t kStyleLogin = 1;
constexpr int32_t kStyleLoginOk = 8;
constexpr int32_t kStyleLoginKo = 9;

constexpr const char* kNoSessionStatus = "00.00.00;0;0";

// Pages one main-loop handler builds before it lets the loop's other work run.
constexpr int kPagesPerDrain = 16;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string QueryOf(std::string_view uri) {
  size_t q = uri.find('?');
  return q == std::string_view::npos ? std::string() : std::string(uri.substr(q + 1));
}

std::string PathOf(std::string_view uri) {
  return std::string(uri.substr(0, uri.find('?')));
}

// "#rrggbb" of a colour with red in the low byte.
std::string HtmlColor(int32_t color) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color & 0xFF, (color >> 8) & 0xFF,
                (color >> 16) & 0xFF);
  return text;
}

// A parameter that may carry a bad "%" escape: such a value counts as absent.
std::string Param(std::string_view name, std::string_view parameters) {
  try {
    return GetUrlParam(name, parameters);
  } catch (const EUrlDecodeError&) {
    return {};
  }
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
  const std::string& text = m.HtmlMsg[static_cast<size_t>(language)];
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

bool IsPreviewRequest(std::string_view parameters) {
  return Contains(ascii::LowerCase(parameters), "previewmode=1");
}

// ---- Host tokens ----

const std::string& THostLoginTokens::Current(int32_t hostOctet, TDateTime now) {
  TToken& t = tokens_.at(static_cast<size_t>(hostOctet & 0xFF));
  // A microsecond's slack: day fractions do not add up exactly.
  constexpr double kSlack = 1e-11;
  if (t.Text.empty() || now - t.Created >= kLifetimeDays - kSlack || now < t.Created) {
    unsigned char bytes[16];
    RandomBytes(bytes, sizeof bytes);
    TMD5Context md5;
    md5.Update(std::to_string(now));
    md5.Update(bytes, sizeof bytes);
    t.Text = MD5DigestToHex(md5.Final());
    t.Created = now;
  }
  return t.Text;
}

bool THostLoginTokens::Matches(int32_t hostOctet, std::string_view token) const {
  const TToken& t = tokens_.at(static_cast<size_t>(hostOctet & 0xFF));
  return !t.Text.empty() && ascii::EqualsIgnoreCase(t.Text, token);
}

void THostLoginTokens::Clear(int32_t hostOctet) {
  tokens_.at(static_cast<size_t>(hostOctet & 0xFF)) = TToken{};
}

// ---- Dispatch to the main thread ----

// Shared by the engine and its queued pages, so that a page queued when the engine goes
// finds out and does nothing.
struct TWebEngine::TLifeline {
  std::mutex lock;
  std::condition_variable idle;
  bool alive = true;
  int running = 0;
};

struct TWebEngine::TJob {
  TPortalRequest request;
  std::mutex lock;
  std::condition_variable done;
  bool started = false;
  bool cancelled = false;
  bool finished = false;
  std::string page;
};

TWebEngine::TWebEngine(TWebEngineSettings settings, EventLoop* loop)
    : settings_(std::move(settings)),
      templates_(settings_.Folder, settings_.TemplateCheckInterval),
      loop_(loop),
      lifeline_(std::make_shared<TLifeline>()) {}

TWebEngine::~TWebEngine() {
  std::unique_lock lock(lifeline_->lock);
  lifeline_->alive = false;
  lifeline_->idle.wait(lock, [&] { return lifeline_->running == 0; });
}

void TWebEngine::SetSessions(std::shared_ptr<TPortalSessions> sessions) {
  std::lock_guard lock(hooksLock_);
  sessions_ = std::move(sessions);
}

void TWebEngine::SetNetwork(std::shared_ptr<TPortalNetwork> network) {
  std::lock_guard lock(hooksLock_);
  network_ = std::move(network);
}

std::optional<std::string> TWebEngine::BuildPortalPage(const TPortalRequest& request) {
  auto job = std::make_shared<TJob>();
  job->request = request;
  EventLoop* loop = loop_;
  try {
    if (!loop) loop = &MainLoop();
  } catch (const EInstanceMissing&) {
    return std::nullopt;  // no main loop (the process is ending): busy
  }
  bool post = false;
  {
    std::lock_guard lock(queueLock_);
    queue_.push_back(job);
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) PostDrain(*loop);
  std::unique_lock lock(job->lock);
  if (job->done.wait_for(lock, settings_.PageTimeout, [&] { return job->finished; }))
    return std::move(job->page);
  // Not built in time: a page that has not started never will, so that a customer who
  // got the 503 is not logged in or out behind his back.
  if (!job->started) job->cancelled = true;
  lock.unlock();
  {
    // Should the posted drain never run, the next page posts another.
    std::lock_guard queue(queueLock_);
    std::erase(queue_, job);
    drainPosted_ = false;
  }
  LogQuietly("Portal page not built in time : " + PathOf(request.PortalUri), kLogNotice);
  return std::nullopt;
}

// One posted handler builds the pages queued meanwhile, a bounded number at a time so
// that the main loop's other work keeps its turn; pages queued while it runs need no
// wake-up of their own.
void TWebEngine::PostDrain(EventLoop& loop) {
  loop.Post([this, &loop, lifeline = lifeline_] {
    {
      std::lock_guard life(lifeline->lock);
      if (!lifeline->alive) return;
      ++lifeline->running;
    }
    bool more = DrainPages();
    if (more) PostDrain(loop);
    std::lock_guard life(lifeline->lock);
    if (--lifeline->running == 0) lifeline->idle.notify_all();
  });
}

// Main thread: true when pages are left for another round.
bool TWebEngine::DrainPages() {
  for (int built = 0;; ++built) {
    std::shared_ptr<TJob> job;
    {
      std::lock_guard lock(queueLock_);
      if (queue_.empty()) {
        drainPosted_ = false;
        return false;
      }
      if (built == kPagesPerDrain) return true;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard lock(job->lock);
      if (job->cancelled) continue;
      job->started = true;
    }
    std::string page;
    try {
      page = DispatchPortalPage(job->request);
    } catch (...) {
      // DispatchPortalPage logs what it can; nothing may leave a loop handler half done.
    }
    {
      std::lock_guard lock(job->lock);
      job->page = std::move(page);
      job->finished = true;
    }
    job->done.notify_all();
  }
}

std::string TWebEngine::DispatchPortalPage(const TPortalRequest& request) {
  ServerLockGuard guard(ServerLock());
  portalLanguage_ = PortalLanguageOf(request.Language);
  try {
    TPortalRequest r = request;
    r.ClientAddress = LanClientAddress(request.ClientAddress);
    return Dispatch(r);
  } catch (const std::exception& e) {
    // The path only: the query may hold a password.
    LogServerError(std::string(" ") + typeid(e).name() + ":" + e.what() +
                       "#MsgInfo : " + PathOf(request.PortalUri),
                   kLogError);
  }
  return {};
}

std::string TWebEngine::Dispatch(const TPortalRequest& r) {
  const std::string& uri = r.PortalUri;
  const std::string query = QueryOf(uri);
  std::string page;
  bool refresh = false;
  if (Contains(uri, "checklogin.htm")) {
    page = CheckLoginPage(r.PostBody, query, r.ClientAddress);
    refresh = true;
  } else if (Contains(uri, "/login.htm") || Contains(uri, "/loginticket.htm")) {
    page = LoginPage(r.PostBody, query, r.ClientAddress, Contains(uri, "/loginticket.htm"));
    refresh = true;
  } else if (Contains(uri, "logout.htm")) {
    page = LogoutPage(query, r.ClientAddress, r.Referer);
    refresh = true;
  } else if (Contains(uri, "/time.htm")) {
    page = TimePage(query, r.ClientAddress);
  } else if (uri == "/notfound.htm" || uri == "/") {
    page = NotFoundPage(query, r.ClientAddress);
  } else if (Contains(uri, "timedata.htm")) {
    page = TimeDataPage(query, r.ClientAddress);
  } else if (Contains(uri, "loginok.htm")) {
    page = LoginOkPage(query, r.ClientAddress);
  } else if (Contains(uri, "loginko.htm")) {
    page = LoginKoPage();
  } else {
    // The registration, account, shop and payment pages come with their own engine work.
    LogUnavailable("Portal page not available yet : " + PathOf(uri));
    return {};
  }
  if (refresh) {
    std::shared_ptr<TPortalNetwork> network;
    {
      std::lock_guard lock(hooksLock_);
      network = network_;
    }
    if (network) network->NetworkInfoChanged();
  }
  return page;
}

// Said once per text, so that clients cannot fill the log.
void TWebEngine::LogUnavailable(const std::string& text) {
  if (unavailableLogged_.size() < 64 && unavailableLogged_.insert(text).second)
    LogQuietly(text, kLogNotice);
}

// ---- Client identification ----

bool TWebEngine::IsLanHost(const std::array<uint8_t, 4>& c) {
  std::shared_ptr<TPortalNetwork> network;
  {
    std::lock_guard lock(hooksLock_);
    network = network_;
  }
  if (!network || !ServerConfig.Exists() || !ServerConfig->HotspotEnabled || !network->Running())
    return false;
  auto lan = ParseIPv4(network->LanAddress());
  if (!lan) return false;
  if (c[3] < 3 || c[3] > 254) return false;
  int32_t prefix = network->LanPrefixLength();
  if (prefix < 8 || prefix > 30) prefix = 24;
  uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  auto value = [](const std::array<uint8_t, 4>& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  };
  return (value(c) & mask) == (value(*lan) & mask);
}

bool TWebEngine::OneRequestPerConnection(const std::string& clientAddress) const {
  return IsRedirectionSource(ParseIPv4(clientAddress));
}

// The pages see a redirected host by its own LAN address, which its session belongs to.
// Only transparent redirection (RedirectMode 0) uses those sources; in any other mode that
// network is not the LAN's.
std::string TWebEngine::LanClientAddress(const std::string& client) {
  auto c = ParseIPv4(client);
  if (!IsRedirectionSource(c)) return client;
  if (!ServerConfig.Exists() || ServerConfig->RedirectMode != 0) return client;
  std::shared_ptr<TPortalNetwork> network;
  {
    std::lock_guard lock(hooksLock_);
    network = network_;
  }
  if (!network || !network->Running()) return client;
  auto lan = ParseIPv4(network->LanAddress());
  if (!lan) return client;
  return std::to_string((*lan)[0]) + "." + std::to_string((*lan)[1]) + "." +
         std::to_string((*lan)[2]) + "." + std::to_string((*c)[3]);
}

TWebEngine::TAcceptance TWebEngine::AcceptWebRequest(const std::string& client,
                                                     const std::string& parameters,
                                                     bool sessionRequired) {
  TAcceptance a;
  if (IsPreviewRequest(parameters)) {
    a.Accepted = true;
    a.Preview = true;
    return a;  // sample data only: never a session
  }
  try {
    auto octets = ParseIPv4(client);
    if (!octets) return a;
    std::shared_ptr<TPortalSessions> sessions;
    {
      std::lock_guard lock(hooksLock_);
      sessions = sessions_;
    }
    if (IsLanHost(*octets)) {
      a.HostOctet = (*octets)[3];
      if (sessions) a.SessionIndex = sessions->IndexOfHostOctet(a.HostOctet);
      a.Accepted = a.SessionIndex >= 0 || !sessionRequired;
      return a;
    }
    if (!ServerConfig.Exists() || !ServerConfig->RadiusServerEnabled) return a;
    a.FromAccessServer = true;
    std::string lower = ascii::LowerCase(parameters);
    if (sessions) {
      if (Contains(lower, "username=")) {
        a.SessionIndex = sessions->IndexOfLogin(Param("username", lower));
      } else if (Contains(lower, "iduser=")) {
        auto id = ascii::ParseInt32(Param("iduser", lower));
        a.SessionIndex = id ? sessions->IndexOfUser(*id) : -1;
      }
      // An outside gateway names only its own kind of session, never a LAN customer's.
      if (a.SessionIndex >= 0) {
        auto s = sessions->Session(a.SessionIndex);
        if (!s || s->ConnectionKind != 3) a.SessionIndex = -1;
      }
    }
    a.Accepted = a.SessionIndex >= 0 || !sessionRequired;
  } catch (const std::exception& e) {
    LogServerError(
        std::string(" ") + typeid(e).name() + ":" + e.what() + "\r\n[AcceptWebRequest] " + client,
        kLogError);
  }
  return a;
}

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

std::string TWebEngine::RedirectPage() const {
  std::string target = TPageTemplate::Escape(settings_.HomePage, TValueContext::Html);
  return "<html><head><title>Redirect to login page</title>"
         "<meta http-equiv=\"Cache-Control\" content=\"no-cache\">"
         "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         target + "\"></head><body>Redirecting...</body></html>";
}

// ---- Shared builders ----

std::string TWebEngine::Tr(int32_t id) const {
  return TranslateIn(id, portalLanguage_);
}

std::optional<TPortalSession> TWebEngine::SessionAt(int32_t index) {
  if (index < 0) return std::nullopt;
  std::shared_ptr<TPortalSessions> sessions;
  {
    std::lock_guard lock(hooksLock_);
    sessions = sessions_;
  }
  return sessions ? sessions->Session(index) : std::nullopt;
}

std::string TWebEngine::ServerAddress() {
  std::lock_guard lock(hooksLock_);
  return network_ ? network_->LanAddress() : std::string();
}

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
  std::shared_ptr<TPortalSessions> sessions;
  {
    std::lock_guard lock(hooksLock_);
    sessions = sessions_;
  }
  if (!sessions) return;
  int32_t index = sessions->IndexOfUser(userId);
  if (auto s = SessionAt(index)) page.Set("User", s->FirstName + " " + s->LastName);
}

// ---- Login form ----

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

std::string TWebEngine::LoginPage(const std::string& body, const std::string& query,
                                  const std::string& client, bool ticketForm) {
  TAcceptance a = AcceptWebRequest(client, query + "&" + body, false);
  if (!a.Accepted) return AccessDeniedPage(client, "");
  if (a.FromAccessServer) {
    LogUnavailable("Login through an outside gateway not available yet");
    return AccessDeniedPage(client, "");
  }
  return Lan2HostSpotLogin(a, ticketForm);
}

std::string TWebEngine::Lan2HostSpotLogin(const TAcceptance& a, bool ticketForm) {
  TPageTemplate page = BuildLoginForm(ticketForm);
  std::string postLogin =
      ServerConfig->CaptivePortal.ShowTermsOfUse ? "termsofuse.htm" : "checklogin.htm";
  page.Set("POSTLOGINPAGE", postLogin);
  page.Set("macaddress", "");
  page.Set("AutoLogin", "false");
  page.Set("LoginValue", "", TValueContext::Script);
  page.Set("PasswordValue", "", TValueContext::Script);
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
    if (s && s->RechargeMode) {
      std::shared_ptr<TPortalSessions> sessions;
      {
        std::lock_guard lock(hooksLock_);
        sessions = sessions_;
      }
      sessions->Logout(a.SessionIndex, true, portalLanguage_);
    }
  }
  return page.Render();
}

// ---- Check login ----

std::string TWebEngine::CheckLoginPage(const std::string& body, const std::string& query,
                                       const std::string& client) {
  if (IsPreviewRequest(query + "&" + body)) return BuildLoginOkPage(-1);
  if (body.empty()) {
    LogUnavailable("Control panel page not available yet");
    return {};
  }
  std::string params = UpperCase(Trim(body)) + "&";
  std::string token = Param("IdUsrValue", params);
  TPortalLoginRequest request;
  request.Login = Param("UserID", params);
  request.Password = Param("Password", params);
  if (Contains(params, "CODE")) request.Code = Param("CODE", params);
  request.ClientAddress = client;
  std::string error = Tr(149);
  int32_t index = -1;
  auto octets = ParseIPv4(client);
  if (octets && IsLanHost(*octets)) {
    int32_t host = (*octets)[3];
    std::shared_ptr<TPortalSessions> sessions;
    std::shared_ptr<TPortalNetwork> network;
    {
      std::lock_guard lock(hooksLock_);
      sessions = sessions_;
      network = network_;
    }
    request.MacAddress = network ? UpperCase(network->HostMac(host)) : std::string();
    bool tokenOk = tokens_.Matches(host, token) ||
                   (!settings_.TestLoginId.empty() && SameText(token, settings_.TestLoginId));
    if (!request.Code.empty() || tokenOk) {
      if (!sessions) {
        LogUnavailable("Portal login not available yet");
      } else {
        TPortalLoginResult result = sessions->Login(request);
        index = result.SessionIndex;
        if (index < 0) error = result.ErrorMsg;
      }
    }
    if (index >= 0) tokens_.Clear(host);
  }
  return index >= 0 ? BuildLoginOkPage(index) : BuildLoginKoPage(request.Login, error);
}

// ---- Login accepted / refused ----

std::string TWebEngine::FillCurrentCredit(const std::optional<TPortalSession>& s) const {
  const TFormatSettings& fs = FormatSettings();
  if (!s) return Tr(246) + " : " + fs.CurrencyString + " " + AmountToText(15.0);
  switch (s->NavigationMode) {
    case 0:
      return Tr(171) + " : " + fs.CurrencyString + " " + AmountToText(s->RemainingCredit);
    case 1:
      return Tr(246) + " : " + fs.CurrencyString + " " + AmountToText(s->RemainingCredit);
    case 2:
      return Tr(493) + " : " + KBytesToText(s->RemainingTrafficKBytes);
    case 3:
      return Tr(494) + " : " + DateToStr(s->FlatPeriodEnd);
    case 4:
      return Tr(492) + " : " + RemainingTimeText(s->RemainingTime);
    default:
      return Tr(495);
  }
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
      int32_t router =
          LocationsManager.Exists() ? LocationsManager->GetDeviceType(s->AccessServerId) : -1;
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
  if (s && s->ConnectionKind == 3 && LocationsManager.Exists())
    page.Set("SERVER", LocationsManager->GetServerAddressFor(s->AccessServerId));
  return page.Render();
}

std::string TWebEngine::BuildLoginKoPage(const std::string& login, const std::string& message) {
  TPageTemplate page(templates_, "LoginKO.htm");
  page.Set("TITLE", Tr(1213));
  page.Set("TITLEBOX", Tr(1213));
  page.Set("HOMELINK", Tr(1068), TValueContext::Markup);  // the shipped text holds its link
  page.Set("ERRORMESSAGE", CapitalizeWords(message, true));
  std::string specUser = login.empty() ? std::string() : "?Username=" + URLEncode(login, false);
  page.Set("RECHARGELINK",
           "<a href=\"shop.htm" + TPageTemplate::Escape(specUser, TValueContext::Html) + "\">" +
               TPageTemplate::Escape(Tr(1227), TValueContext::Html) + "</a>",
           TValueContext::Markup);
  ApplyPageStyles(page, kStyleLoginKo);
  // The recharge link needs the shop, which is not served yet.
  page.SetVisibility("SHOWRECHARGE", false);
  page.SetVisibility("SHOWHOME", true);
  page.SetVisibility("SHOWERRORMESSAGE", true);
  page.Set("SPECUSER", specUser);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

std::string TWebEngine::LoginOkPage(const std::string& query, const std::string& client) {
  std::string lower = ascii::LowerCase(query);
  if (Contains(lower, "challenge=")) {
    std::string res = Param("res", lower);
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
  TAcceptance a = AcceptWebRequest(client, query, true);
  if (!a.Accepted) return AccessDeniedPage(client, "");
  auto s = SessionAt(a.SessionIndex);
  if (!s) return BuildLoginOkPage(-1);
  if (Now() - s->LoginTime >= kFreshSessionDays)
    LogUnavailable("Control panel page not available yet");
  return BuildLoginOkPage(a.SessionIndex);
}

std::string TWebEngine::LoginKoPage() {
  return BuildLoginKoPage("", Tr(149));
}

// ---- Logout and time ----

std::string TWebEngine::LogoutPage(const std::string& query, const std::string& client,
                                   const std::string& referer) {
  TAcceptance a = AcceptWebRequest(client, query, true);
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
      std::shared_ptr<TPortalSessions> sessions;
      {
        std::lock_guard lock(hooksLock_);
        sessions = sessions_;
      }
      std::optional<std::string> info = sessions->Logout(a.SessionIndex, false, portalLanguage_);
      // A session that could not be closed is not shown as logged out.
      message = info ? Tr(244) + ".\n" + *info : Tr(249) + ".";
    }
  } else {
    message = Tr(247) + ".";
  }
  std::string escaped = TPageTemplate::Escape(message, TValueContext::Html);
  escaped = ReplaceAllStr("\n", "<BR>", escaped);
  std::string paragraph =
      Contains(ascii::LowerCase(referer), "time.htm")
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

std::string TWebEngine::TimePage(const std::string& query, const std::string& client) {
  TAcceptance a = AcceptWebRequest(client, query, true);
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

std::string TWebEngine::TimeDataPage(const std::string& query, const std::string& client) {
  TAcceptance a = AcceptWebRequest(client, query, true);
  auto s = SessionAt(a.SessionIndex);
  return s ? s->WebStatusText : std::string(kNoSessionStatus);
}

std::string TWebEngine::NotFoundPage(const std::string& query, const std::string& client) {
  TAcceptance a = AcceptWebRequest(client, query, false);
  if (!a.Accepted) return AccessDeniedPage(client, "");
  if (a.FromAccessServer) return RedirectPage();
  TPageTemplate page(templates_, "notfound.htm");
  page.Set("MESSAGE", Tr(1279));
  page.Set("TITLE", Tr(1279));
  ApplyPageStyles(page, kStyleLogin);
  FillCommonPlaceholders(page, 0);
  return page.Render();
}

}  // namespace qw
