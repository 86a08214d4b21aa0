#include "portal/WebEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/FormatSettings.h"
#include "portal/WebServer.h"
#include "support/DataFolder.h"
#include "support/RawHttpClient.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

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

// The session side: sessions by index, logins checked against one account.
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
  bool failLogout = false;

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

class WebEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(test::SourceDir() + "/data/language.txt",
                               data_.File("language.txt"));
    ASSERT_TRUE(LoadLanguage(kLanguageItalian));
    TServerConfig::Environment env;
    env.dataFolder = data_.DataFolder();
    env.themesFolder = Folder() + "/Themes";
    env.computerName = [] { return std::string("SHOPPC"); };
    env.currentLanguage = [] { return 0; };
    env.translateIn = [](int id, int language) { return TranslateIn(id, language); };
    ServerConfig.Set(std::make_unique<TServerConfig>(env));
    ServerConfig->HotspotEnabled = true;
    TWebEngineSettings settings;
    settings.Folder = Folder();
    settings.PageTimeout = 300ms;
    engine_ = std::make_unique<TWebEngine>(settings, &loop_);
    engine_->SetNetwork(network_);
    engine_->SetSessions(sessions_);
  }
  void TearDown() override {
    engine_.reset();
    ServerConfig.Reset();
  }
  static std::string Folder() { return test::SourceDir() + "/data/WebServer"; }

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
  std::string TokenOf(const std::string& page) {
    std::smatch m;
    std::regex re("name=\"IdUsrValue\" value=\"([0-9A-F]*)\"");
    return std::regex_search(page, m, re) ? m[1].str() : std::string("<none>");
  }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::unique_ptr<TWebEngine> engine_;
};

TEST(PortalLanguage, AcceptLanguageCodes) {
  CurrentLanguage = kLanguageSpanish;
  struct {
    const char* code;
    int32_t language;
  } cases[] = {{"it", 0},
               {"en", 1},
               {"us", 1},
               {"fr", 2},
               {"es", 3},
               {"de", 4},
               {"ge", 4},
               {"pt", 5},
               {"PT", 5},
               {"zh", kLanguageSpanish},
               {"", kLanguageSpanish}};
  for (auto& c : cases) EXPECT_EQ(PortalLanguageOf(c.code), c.language) << c.code;
  CurrentLanguage = kLanguageItalian;
}

TEST_F(WebEngineTest, LoginPageInTheBrowsersLanguageWithEveryPlaceholderFilled) {
  std::string italian = Page("/login.htm", "192.168.1.20", "it");
  std::string english = Page("/login.htm", "192.168.1.20", "en");
  EXPECT_NE(italian.find("Nome utente"), std::string::npos);
  EXPECT_NE(italian.find("<title>Accesso a Internet</title>"), std::string::npos);
  EXPECT_NE(english.find("Username"), std::string::npos);
  EXPECT_EQ(english.find("Nome utente"), std::string::npos);
  EXPECT_NE(english.find("href=\"/Themes/Default/Style.css\""), std::string::npos);
  EXPECT_EQ(TokenOf(english).size(), 32u);
  // Nothing of the template language is left for the browser.
  std::regex leftover("%[A-Za-z_]+%");
  for (const std::string* page : {&italian, &english})
    EXPECT_FALSE(std::regex_search(*page, leftover)) << *page;
}

TEST_F(WebEngineTest, PageNamesDispatchInTheirOrder) {
  struct Case {
    const char* uri;
    const char* shows;  // "" for an empty page
  } cases[] = {
      {"/checklogin.htm?previewmode=1", "Mario Rossi"},  // the check-login page, not the login
      {"/x/checklogin.htm?previewmode=1", "Mario Rossi"},
      {"/login.htm?previewmode=1", "name=\"formAccount\""},
      {"/loginticket.htm?previewmode=1", "name=\"formTicket\""},
      {"/loginko.htm", "Wrong username or password"},
      {"/notfound.htm", "Page not found"},
      {"/", "Page not found"},
      {"/notfound.htm?x", ""},
      {"/shop.htm", ""},  // not served by this engine yet
  };
  for (const Case& c : cases) {
    std::string page = Page(c.uri);
    if (*c.shows)
      EXPECT_NE(page.find(c.shows), std::string::npos) << c.uri << "\n" << page;
    else
      EXPECT_EQ(page, "") << c.uri;
  }
  EXPECT_EQ(Page("/loginticket.htm?previewmode=1").find("formAccount"), std::string::npos);
}

// The shipped templates use only what the pages fill.
TEST_F(WebEngineTest, ShippedPagesLeaveNoPlaceholderBehind) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  std::regex leftover("%[A-Za-z_]+%");
  for (const char* uri : {"/loginticket.htm", "/loginok.htm", "/loginok.htm?previewmode=1",
                          "/loginko.htm", "/time.htm", "/notfound.htm", "/logout.htm"}) {
    std::string page = Page(uri);
    EXPECT_FALSE(page.empty()) << uri;
    EXPECT_FALSE(std::regex_search(page, leftover)) << uri << "\n" << page;
  }
}

TEST_F(WebEngineTest, CurrentCreditFollowsTheNavigationMode) {
  struct Case {
    int32_t mode;
    std::string shows;
  } cases[] = {
      {0, "Balance : " + FormatSettings().CurrencyString + " -2.50"},
      {1, "Remaining credit : " + FormatSettings().CurrencyString + " -2.50"},
      {2, "Remaining traffic : 1.50 GB"},
      {4, "Remaining time : 1:12:00:05"},
      {5, "Free browsing"},
  };
  for (const Case& c : cases) {
    TPortalSession s = sessions_->customer;
    s.ClientAddress = "192.168.1.20";
    s.NavigationMode = c.mode;
    s.RemainingCredit = -2.5;
    s.RemainingTrafficKBytes = 1572864;
    s.RemainingTime = 1.5 + 5.0 / 86400;
    sessions_->sessions[1] = s;
    std::string page = Page("/loginok.htm");
    EXPECT_NE(page.find(c.shows), std::string::npos) << c.mode << "\n" << page;
  }
  sessions_->sessions.clear();
  EXPECT_NE(Page("/loginok.htm?previewmode=1").find("Remaining credit : "), std::string::npos);
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  sessions_->sessions[1].NavigationMode = 4;
  sessions_->sessions[1].RemainingTime = 0.5;
  EXPECT_NE(Page("/loginok.htm").find("Remaining time : 12:00:00<"), std::string::npos);
}

TEST_F(WebEngineTest, ClientIdentification) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  TPortalSession remote = sessions_->customer;
  remote.Login = "roamer";
  remote.ConnectionKind = 3;
  sessions_->sessions[2] = remote;
  struct Case {
    const char* client;
    const char* params;
    bool radius;
    bool required;
    bool accepted;
    int32_t session;
  } cases[] = {
      {"192.168.1.20", "", false, true, true, 1},      // LAN host with its session
      {"192.168.1.21", "", false, false, true, -1},    // LAN host, no session needed
      {"192.168.1.21", "", false, true, false, -1},    // LAN host, session needed
      {"192.168.2.20", "", false, false, false, -1},   // another network
      {"192.0.2.20", "", false, false, false, -1},     // a public 192.x address
      {"192.168.99.20", "", false, false, false, -1},  // another network (see below)
      {"192.168.1.1", "", false, false, false, -1},    // the gateway itself
      {"192.168.1.255", "", false, false, false, -1},  // broadcast
      {"not an address", "", false, false, false, -1},
      {"203.0.113.9", "username=roamer", true, true, true, 2},
      {"203.0.113.9", "username=demo", true, true, false, -1},  // a LAN customer's session
      {"203.0.113.9", "username=roamer", false, false, false, -1},
      {"203.0.113.9", "previewmode=1", false, true, true, -1},  // preview: never a session
      {"192.168.1.20", "previewmode=1", false, true, true, -1},
  };
  for (const Case& c : cases) {
    ServerConfig->RadiusServerEnabled = c.radius;
    auto a = engine_->AcceptWebRequest(c.client, c.params, c.required);
    EXPECT_EQ(a.Accepted, c.accepted) << c.client << " " << c.params;
    EXPECT_EQ(a.SessionIndex, c.session) << c.client << " " << c.params;
  }
  network_->lan = "10.20.0.1";
  network_->prefix = 16;
  EXPECT_TRUE(engine_->AcceptWebRequest("10.20.7.9", "", false).Accepted);
  EXPECT_FALSE(engine_->AcceptWebRequest("10.21.7.9", "", false).Accepted);
  ServerConfig->HotspotEnabled = false;
  EXPECT_FALSE(engine_->AcceptWebRequest("10.20.7.9", "", false).Accepted);
}

// Transparent redirection brings host 20's requests from 192.168.99.20: the pages take
// them for host 20 of the LAN, whatever the LAN's network, and only in that mode.
TEST_F(WebEngineTest, TransparentRedirectionsSourcesStandForTheirLanHost) {
  network_->lan = "10.1.2.1";
  const std::string login =
      "IdUsrValue=QWPLMZ&UserID=demo&Password=" + ComputePasswordMD5("secret");
  ServerConfig->RedirectMode = 0;
  EXPECT_NE(TokenOf(Page("/login.htm", "192.168.99.20")), "<none>");
  std::string ok = Page("/checklogin.htm", "192.168.99.20", "en", login);
  ASSERT_EQ(sessions_->logins.size(), 1u);
  EXPECT_EQ(sessions_->logins[0].ClientAddress, "10.1.2.20");
  EXPECT_EQ(sessions_->logins[0].MacAddress, "00-11-22-33-44-20");
  EXPECT_NE(ok.find("Login successful"), std::string::npos) << ok;
  for (const char* other : {"10.1.99.20", "192.168.98.20", "192.168.99.1", "192.168.99.255"})
    EXPECT_EQ(Page("/login.htm", other).rfind("<html><body><center><h1>You can't access", 0), 0u)
        << other;
  // Their connections carry one request each, so that none stays open past the login.
  EXPECT_TRUE(engine_->OneRequestPerConnection("192.168.99.20"));
  EXPECT_FALSE(engine_->OneRequestPerConnection("10.1.2.20"));
  EXPECT_FALSE(engine_->OneRequestPerConnection("192.168.9.20"));
  ServerConfig->RedirectMode = 1;
  EXPECT_EQ(Page("/login.htm", "192.168.99.20").rfind("<html><body><center><h1>You can't", 0), 0u);
  Page("/checklogin.htm", "192.168.99.20", "en", login);
  EXPECT_EQ(sessions_->logins.size(), 1u);
}

TEST_F(WebEngineTest, RefusedClientsGetTheAccessDeniedPage) {
  EXPECT_EQ(Page("/login.htm", "203.0.113.9"),
            "<html><body><center><h1>You can't access this page using IP 203.0.113.9"
            "</h1></center></body></html>");
  EXPECT_EQ(TWebEngine::AccessDeniedPage("", "<nas>"),
            "<html><body><center><h1>You can't access this page NAS Identifer "
            "\"&lt;nas&gt;\"</h1></center></body></html>");
}

TEST_F(WebEngineTest, TokenIsReusedForFiveMinutesAndCheckedAtLogin) {
  std::string first = TokenOf(Page("/login.htm"));
  EXPECT_EQ(TokenOf(Page("/login.htm")), first);
  EXPECT_NE(TokenOf(Page("/login.htm", "192.168.1.21")), first);  // per host
  // A stale token is refused before the login is asked for.
  std::string ko = Page("/checklogin.htm", "192.168.1.20", "en",
                        "IdUsrValue=0123&UserID=demo&Password=" + ComputePasswordMD5("secret"));
  EXPECT_TRUE(sessions_->logins.empty());
  EXPECT_NE(ko.find("Wrong username or password"), std::string::npos);
  // The host's token logs in; the login clears it, so the next form shows a new one.
  std::string ok =
      Page("/checklogin.htm", "192.168.1.20", "en",
           "IdUsrValue=" + first + "&UserID=demo&Password=" + ComputePasswordMD5("secret"));
  ASSERT_EQ(sessions_->logins.size(), 1u);
  EXPECT_EQ(sessions_->logins[0].Login, "DEMO");
  EXPECT_EQ(sessions_->logins[0].MacAddress, "00-11-22-33-44-20");
  EXPECT_NE(ok.find("Login successful"), std::string::npos);
  EXPECT_NE(TokenOf(Page("/login.htm")), first);
  // Renewed after five minutes.
  THostLoginTokens tokens;
  std::string t0 = tokens.Current(30, 1000.0);
  EXPECT_EQ(tokens.Current(30, 1000.0 + 4.0 / 1440), t0);
  EXPECT_NE(tokens.Current(30, 1000.0 + 5.0 / 1440), t0);
}

TEST_F(WebEngineTest, TestLoginIdIsAcceptedAndWrongPasswordShowsTheRefusal) {
  std::string ko =
      Page("/checklogin.htm", "192.168.1.20", "it", "IdUsrValue=qwplmz&UserID=demo&Password=BAD");
  ASSERT_EQ(sessions_->logins.size(), 1u);
  EXPECT_NE(ko.find("Accesso non riuscito"), std::string::npos);
  EXPECT_NE(ko.find("Wrong password"), std::string::npos);  // first word capitalised
  // Not from the LAN: no login at all.
  Page("/checklogin.htm", "192.168.2.20", "it", "IdUsrValue=QWPLMZ&UserID=demo&Password=x");
  EXPECT_EQ(sessions_->logins.size(), 1u);
}

TEST_F(WebEngineTest, CustomerNameIsWrittenAsText) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  std::string page = Page("/loginok.htm");
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; Rossi"), std::string::npos);
  EXPECT_NE(page.find("3.50"), std::string::npos);
}

TEST_F(WebEngineTest, PreviewShowsSampleDataOnlyAndActsOnNobody) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  std::string ok = Page("/loginok.htm?previewmode=1");
  EXPECT_NE(ok.find("Mario Rossi"), std::string::npos);
  EXPECT_EQ(ok.find("alert(1)"), std::string::npos);
  Page("/checklogin.htm?previewmode=1", "192.168.1.20", "en",
       "IdUsrValue=QWPLMZ&UserID=demo&Password=" + ComputePasswordMD5("secret"));
  Page("/logout.htm?previewmode=1");
  EXPECT_TRUE(sessions_->logins.empty());
  EXPECT_TRUE(sessions_->loggedOut.empty());
  // A preview login form from anywhere carries no host token.
  EXPECT_EQ(TokenOf(Page("/login.htm?previewmode=1", "203.0.113.9")), "");
}

TEST_F(WebEngineTest, LogoutClosesTheSessionOfTheHost) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  EXPECT_NE(Page("/logout.htm", "192.168.1.21").find("There is no open session to close."),
            std::string::npos);
  EXPECT_TRUE(sessions_->loggedOut.empty());
  std::string page = Page("/logout.htm");
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  EXPECT_NE(page.find("You have been logged out.<BR>Bye"), std::string::npos);
  EXPECT_EQ(Page("/timedata.htm"), "00.00.00;0;0");
}

TEST_F(WebEngineTest, ALogoutThatFailsIsNotShownAsDone) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  sessions_->failLogout = true;
  std::string page = Page("/logout.htm");
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  EXPECT_EQ(page.find("You have been logged out"), std::string::npos) << page;
  EXPECT_NE(page.find("Unable to close the session."), std::string::npos) << page;
  EXPECT_EQ(Page("/timedata.htm"), "00.10.00;01.00.00;3.50");
}

TEST_F(WebEngineTest, TimeDataOfTheSession) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  EXPECT_EQ(Page("/timedata.htm"), "00.10.00;01.00.00;3.50");
  EXPECT_EQ(Page("/timedata.htm", "192.168.1.22"), "00.00.00;0;0");
}

TEST_F(WebEngineTest, PagesRunInTheMainLoopUnderServerLock) {
  std::thread loopThread([this] { loop_.Run(); });
  std::optional<std::string> page = engine_->BuildPortalPage(Request("/login.htm"));
  loop_.Stop();
  loopThread.join();
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("Username"), std::string::npos);
  EXPECT_NE(sessions_->pageThread, std::this_thread::get_id());
  EXPECT_TRUE(sessions_->lockHeldElsewhere);
  EXPECT_EQ(network_->refreshes, 1);
}

TEST_F(WebEngineTest, MessageBlocksAndBodyStyleOfThePortalSettings) {
  TCaptivePortalConfig& cp = ServerConfig->CaptivePortal;
  TPageWebMessage& top = cp.Pages[1].Top;
  top.HtmlMsg[kLanguageEnglish] = "<b>Welcome</b> to the %SERVER% bar";
  top.DefaultColor = false;
  top.Font.Color = 0x0000FF;  // red in the low byte
  top.DefaultFontStyle = false;
  top.Font.Bold = true;
  cp.Pages[1].Tips.HtmlMsg[kLanguageEnglish] = "  ";
  cp.DefaultBackgroungColor = false;
  cp.BackgroundColor = 0x102030;
  std::string page = Page("/login.htm");
  // The operator's HTML as written, never read again for placeholders.
  EXPECT_NE(page.find("<span Style=\"color:#ff0000; font-weight:bold; \"><b>Welcome</b> to the "
                      "%SERVER% bar</span>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<body Style=\"background-color:#302010; \""), std::string::npos);
  // Tips with blank text are hidden; the top block always shows.
  EXPECT_NE(page.find("class=\"tips\" style=\"display:none\""), std::string::npos);
  EXPECT_NE(page.find("class=\"top\" style=\"display:\""), std::string::npos);
  // Another language, another text.
  EXPECT_EQ(Page("/login.htm", "192.168.1.20", "it").find("Welcome</b>"), std::string::npos);
}

TEST_F(WebEngineTest, StuckMainLoopAnswersNothingAndTheQueuedPageNeverRuns) {
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });  // a page that hangs the main thread
  std::thread loopThread([this] { loop_.Run(); });
  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> page = engine_->BuildPortalPage(Request("/logout.htm"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(page.has_value());
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  release.set_value();
  std::promise<void> drained;
  loop_.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  loop_.Stop();
  loopThread.join();
  // The customer who got the 503 was not logged out behind his back.
  EXPECT_TRUE(sessions_->loggedOut.empty());
}

TEST_F(WebEngineTest, ManyPagesAtOnceAreAllBuiltAndPagesAfterAStuckLoopStillAre) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });
  std::thread loopThread([this] { loop_.Run(); });
  EXPECT_FALSE(engine_->BuildPortalPage(Request("/timedata.htm")).has_value());
  release.set_value();
  EXPECT_TRUE(engine_->BuildPortalPage(Request("/login.htm?previewmode=1")).has_value());
  // More connections at once than one round of the main loop builds, with time enough
  // for all on a loaded machine.
  TWebEngineSettings patient;
  patient.Folder = Folder();
  patient.PageTimeout = 30s;
  TWebEngine engine(patient, &loop_);
  engine.SetNetwork(network_);
  engine.SetSessions(sessions_);
  std::atomic<int> built{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto page = engine.BuildPortalPage(Request("/login.htm?previewmode=1"));
        if (page && page->find("Username") != std::string::npos) ++built;
      }
    });
  }
  for (auto& c : clients) c.join();
  loop_.Stop();
  loopThread.join();
  EXPECT_EQ(built.load(), 120);
}

// The web server in front: a malformed request never reaches a page, a sound one does.
TEST_F(WebEngineTest, MalformedRequestsNeverReachAPage) {
  network_->lan = "127.0.0.1";
  network_->prefix = 8;
  sessions_->sessions[1] = sessions_->customer;
  sessions_->sessions[1].ClientAddress = "192.168.1.20";  // host octet 20
  TWebServerSettings settings;
  settings.Port = 0;
  settings.BindAddress = "127.0.0.1";
  settings.RootFolder = Folder();
  TWebServer server(settings);
  ASSERT_TRUE(server.Start());
  server.SetPortalPages(std::shared_ptr<TPortalPages>(std::shared_ptr<void>(), engine_.get()));
  std::thread loopThread([this] { loop_.Run(); });
  const char* malformed[] = {
      "GET /logout.htm HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
      "GET /logout.htm%zz HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /logout.htm HTTP/1.1 x\r\nHost: a\r\n\r\n",
      "POST /logout.htm HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 3\r\n\r\nabc",
  };
  for (const char* request : malformed) {
    test::RawHttpClient client(server.Port(), "127.0.0.20");
    ASSERT_TRUE(client.Connected());
    client.Send(request);
    auto response = client.Read();
    ASSERT_TRUE(response) << request;
    EXPECT_GE(response->Status, 400) << request;
  }
  EXPECT_TRUE(sessions_->loggedOut.empty());
  test::RawHttpClient client(server.Port(), "127.0.0.20");
  client.Send("GET /logout.htm HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  server.Stop();
  loop_.Stop();
  loopThread.join();
}

}  // namespace
}  // namespace qw
