// The portal's pages, built by the page engine from the shipped templates and texts.
#include "portal/WebEngine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "portal/PortalEngineFixture.h"
#include "support/Occurrences.h"
#include "support/TempDir.h"

namespace qw {
namespace {

class WebEngineTest : public test::PortalEngineFixture {};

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
      {"/shop.htm", "<html><body><center><h1>You can't access"},  // whose shop?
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
  OpenCustomerSession();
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
  OpenCustomerSession();
  sessions_->sessions[1].NavigationMode = 4;
  sessions_->sessions[1].RemainingTime = 0.5;
  EXPECT_NE(Page("/loginok.htm").find("Remaining time : 12:00:00<"), std::string::npos);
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
  EXPECT_TRUE(TPortalAdmission::OneRequestPerConnection("192.168.99.20"));
  EXPECT_FALSE(TPortalAdmission::OneRequestPerConnection("10.1.2.20"));
  EXPECT_FALSE(TPortalAdmission::OneRequestPerConnection("192.168.9.20"));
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
  OpenCustomerSession();
  std::string page = Page("/loginok.htm");
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; Rossi"), std::string::npos);
  EXPECT_NE(page.find("3.50"), std::string::npos);
}

TEST_F(WebEngineTest, PreviewShowsSampleDataOnlyAndActsOnNobody) {
  OpenCustomerSession();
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
  OpenCustomerSession();
  EXPECT_NE(Page("/logout.htm", "192.168.1.21").find("There is no open session to close."),
            std::string::npos);
  EXPECT_TRUE(sessions_->loggedOut.empty());
  std::string page = Page("/logout.htm");
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  EXPECT_NE(page.find("You have been logged out.<BR>Bye"), std::string::npos);
  EXPECT_EQ(Page("/timedata.htm"), "00.00.00;0;0");
}

TEST_F(WebEngineTest, ALogoutThatFailsIsNotShownAsDone) {
  OpenCustomerSession();
  sessions_->failLogout = true;
  std::string page = Page("/logout.htm");
  EXPECT_EQ(sessions_->loggedOut, std::vector<int32_t>{1});
  EXPECT_EQ(page.find("You have been logged out"), std::string::npos) << page;
  EXPECT_NE(page.find("Unable to close the session."), std::string::npos) << page;
  EXPECT_EQ(Page("/timedata.htm"), "00.10.00;01.00.00;3.50");
}

TEST_F(WebEngineTest, TimeDataOfTheSession) {
  OpenCustomerSession();
  EXPECT_EQ(Page("/timedata.htm"), "00.10.00;01.00.00;3.50");
  EXPECT_EQ(Page("/timedata.htm", "192.168.1.22"), "00.00.00;0;0");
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

// A remote location's customer is told how his location's router logs him out, and
// reaches this server by the address the location knows.
TEST_F(WebEngineTest, ARemoteLocationsCustomerSeesItsRoutersLogoutAndItsServerAddress) {
  test::TempDir www;
  test::WriteFile(www / "loginok.htm",
                  "server=%SERVER%|show=%SHOWLOGOUTINFOMESSAGE%|info=%LOGOUTINFOMESSAGE%");
  engine_ = NewEngine(www.Path());
  ServerConfig->RadiusServerEnabled = true;
  TPortalSession remote = sessions_->customer;
  remote.Login = "roamer";
  remote.ConnectionKind = 3;
  remote.AccessServerId = "beach";
  remote.ClientAddress = "203.0.113.9";
  sessions_->sessions[2] = remote;
  const std::string tell = "To log out later, type ";
  struct Case {
    int32_t router;  // -1: no location has the access server
    std::string shows;
  } cases[] = {
      {0, "|show=|info=" + tell + "exit in"},
      {1, "|show=|info=" + tell + "logout in"},
      {4, "|show=|info=" + tell + "logout in"},
      {2, "|show=|info=" + tell + "192.168.1.1/logout.htm?Username=roamer in"},
      {3, "|show=none|"},
      {-1, "|show=none|"},
  };
  for (const Case& c : cases) {
    sessions_->routerTypes.clear();
    if (c.router >= 0) sessions_->routerTypes["beach"] = c.router;
    std::string page = Page("/loginok.htm?username=roamer", "203.0.113.9");
    EXPECT_NE(page.find(c.shows), std::string::npos) << c.router << "\n" << page;
  }
  EXPECT_EQ(Page("/loginok.htm?username=roamer", "203.0.113.9").rfind("server=192.168.1.1|", 0),
            0u);
  sessions_->routerTypes["beach"] = 1;
  EXPECT_EQ(Page("/loginok.htm?username=roamer", "203.0.113.9").rfind("server=203.0.113.7|", 0),
            0u);
  // Until the locations are known the page keeps the LAN address.
  sessions_->locationsKnown = false;
  EXPECT_EQ(Page("/loginok.htm?username=roamer", "203.0.113.9").rfind("server=192.168.1.1|", 0),
            0u);
  // A LAN customer's page names no router.
  OpenCustomerSession();
  EXPECT_NE(Page("/loginok.htm").find("|show=none|"), std::string::npos);
}

// With the RADIUS server on, a page names a remote location's customer by login or id;
// only the device his access server named for the session sees his data.
TEST_F(WebEngineTest, ACustomersDataIsShownOnlyToTheDeviceThatHoldsHisSession) {
  ServerConfig->RadiusServerEnabled = true;
  TPortalSession remote = sessions_->customer;
  remote.Login = "roamer";
  remote.FirstName = "Rita";
  remote.ConnectionKind = 3;
  remote.ClientAddress = "203.0.113.9";
  sessions_->sessions[2] = remote;
  const std::string denied = "<html><body><center><h1>You can't access this page using IP ";
  struct Case {
    const char* uri;
    const char* client;
    std::string shows;  // the start of the page, or a part of it
  } cases[] = {
      {"/loginok.htm?username=roamer", "203.0.113.9", "Rita Rossi"},
      {"/loginok.htm?iduser=42", "203.0.113.9", "Rita Rossi"},
      {"/timedata.htm?username=roamer", "203.0.113.9", "00.10.00;01.00.00;3.50"},
      {"/time.htm?username=roamer", "203.0.113.9", "00.10.00;01.00.00;3.50"},
      {"/loginok.htm?username=roamer", "198.51.100.4", denied + "198.51.100.4"},
      {"/loginok.htm?iduser=42", "198.51.100.4", denied + "198.51.100.4"},
      {"/timedata.htm?username=roamer", "198.51.100.4", denied + "198.51.100.4"},
      {"/time.htm?username=roamer", "198.51.100.4", denied + "198.51.100.4"},
      {"/logout.htm?username=roamer", "198.51.100.4", "There is no open session to close."},
      // A LAN host without a session of its own: no data of anybody.
      {"/loginok.htm?username=roamer", "192.168.1.21", denied + "192.168.1.21"},
      {"/timedata.htm?username=roamer", "192.168.1.21", "00.00.00;0;0"},
  };
  for (const Case& c : cases) {
    std::string page = Page(c.uri, c.client);
    EXPECT_NE(page.find(c.shows), std::string::npos) << c.uri << " " << c.client << "\n" << page;
    if (std::string(c.client) != "203.0.113.9") {
      EXPECT_EQ(page.find("Rita"), std::string::npos) << c.uri << " " << c.client;
      EXPECT_EQ(page.find("3.50"), std::string::npos) << c.uri << " " << c.client;
    }
  }
  EXPECT_TRUE(sessions_->loggedOut.empty());
}

TEST_F(WebEngineTest, ItalianPagesShowTheHeaderAndTheNumbersInItalian) {
  // What a portal shows until its operator writes his own header, in every language.
  TCaptivePortalConfig& cp = ServerConfig->CaptivePortal;
  for (auto& text : cp.Pages[0].Top.HtmlMsg) text = "Hotspot WI-FI Area";
  struct Case {
    const char* language;
    const char* header;
  } headers[] = {{"it", "Area Hotspot WI-FI"},    {"en", "Hotspot WI-FI Area"},
                 {"fr", "Zone Hotspot WI-FI"},    {"es", "Zona Hotspot WI-FI"},
                 {"de", "WI-FI-Hotspot-Bereich"}, {"pt", "\xC1rea Hotspot WI-FI"}};
  for (const Case& c : headers) {
    std::string page = Page("/login.htm", "192.168.1.20", c.language);
    EXPECT_NE(page.find(std::string(">") + c.header + "<"), std::string::npos) << c.language << "\n"
                                                                               << page;
  }
  // The operator's own text stays as written.
  cp.Pages[0].Top.HtmlMsg[kLanguageItalian] = "Benvenuti al bar";
  EXPECT_NE(Page("/login.htm", "192.168.1.20", "it").find(">Benvenuti al bar<"), std::string::npos);

  OpenCustomerSession();
  TPortalSession& s = sessions_->sessions[1];
  s.NavigationMode = 2;
  s.RemainingTrafficKBytes = 10003415;  // 9.54 GB
  EXPECT_NE(Page("/loginok.htm", "192.168.1.20", "it").find(" : 9,54 GB<"), std::string::npos);
  EXPECT_NE(Page("/loginok.htm", "192.168.1.20", "en").find(" : 9.54 GB<"), std::string::npos);
  s.NavigationMode = 1;
  s.RemainingCredit = 1234.5;
  EXPECT_NE(Page("/loginok.htm", "192.168.1.20", "it").find(" 1.234,50<"), std::string::npos);
  EXPECT_NE(Page("/loginok.htm", "192.168.1.20", "de").find(" 1.234,50<"), std::string::npos);
  EXPECT_NE(Page("/loginok.htm", "192.168.1.20", "en").find(" 1,234.50<"), std::string::npos);
}

// The refused page says so once, and its way back to the form carries the login typed.
TEST_F(WebEngineTest, TheRefusedPageSaysItOnceAndKeepsTheLoginTyped) {
  struct Case {
    std::string login;  // as the form posts it
    std::string link;
  } cases[] = {
      {"Demo2026", "href=\"login.htm?Username=Demo2026\""},
      // Typed: a&b<c; the page writes each "%" of the address as "&#37;".
      {"a%26b%3Cc", "href=\"login.htm?Username=a&#37;26b&#37;3Cc\""},
      {"", "href=login.htm>"},
  };
  for (const Case& c : cases) {
    std::string page = Page("/checklogin.htm", "192.168.1.20", "en",
                            "IdUsrValue=QWPLMZ&UserID=" + c.login + "&Password=BAD");
    std::string body = page.substr(page.find("<body"));
    EXPECT_EQ(test::Occurrences(body, "Login failed"), 1u) << body;
    EXPECT_NE(body.find(c.link), std::string::npos) << c.login << "\n" << body;
    EXPECT_NE(body.find("Wrong password"), std::string::npos) << body;
  }
  // The form fills in what the link gives it.
  EXPECT_NE(Page("/login.htm").find("fillLogin()"), std::string::npos);
}

// The form of a device that may log in by its MAC is filled and sent by itself once; the
// post that says so keeps the next form empty for that device.
TEST_F(WebEngineTest, AutomaticLoginFillsTheFormOnceForItsDevice) {
  const std::string digest = ComputePasswordMD5("secret");
  sessions_->autoLogins["00-11-22-33-44-20"] = {"demo", digest};
  auto autoLogin = [](const std::string& page) {
    return page.find("name=\"AutoLogin\" value=\"true\"") != std::string::npos;
  };
  std::string form = Page("/login.htm");
  EXPECT_TRUE(autoLogin(form));
  EXPECT_NE(form.find("f.Password.value = \"" + digest + "\""), std::string::npos);
  EXPECT_NE(form.find("f.UserID.value = \"demo\""), std::string::npos);
  // Another device, and a page reached from a logout, get an empty form.
  EXPECT_FALSE(autoLogin(Page("/login.htm", "192.168.1.21")));
  EXPECT_FALSE(autoLogin(Page("/login.htm?userurl=http%3a%2f%2fx%2flogout.htm")));
  EXPECT_FALSE(autoLogin(Page("/login.htm?userurl=exit")));
  // The automatic post disables the next automatic fill for that device only.
  Page("/checklogin.htm", "192.168.1.20", "en",
       "IdUsrValue=" + TokenOf(form) + "&AutoLogin=true&UserID=demo&Password=" + digest);
  EXPECT_EQ(sessions_->disabledMacs, (std::set<std::string>{"00-11-22-33-44-20"}));
  std::string next = Page("/login.htm");
  EXPECT_FALSE(autoLogin(next));
  EXPECT_NE(next.find("f.UserID.value = \"\""), std::string::npos);
  // A post typed by hand leaves the list alone.
  Page("/checklogin.htm", "192.168.1.21", "en", "IdUsrValue=x&AutoLogin=false&UserID=demo");
  EXPECT_EQ(sessions_->disabledMacs.size(), 1u);
}

}  // namespace
}  // namespace qw
