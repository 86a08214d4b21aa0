// The portal's account pages over fake sessions and accounts: the control panel, the change
// of password, the group's welcome message, the terms of use before a login and the
// router set-up page.
#include "portal/AccountPages.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "portal/PortalEngineFixture.h"
#include "support/Occurrences.h"

namespace qw {
namespace {

class FakeAccounts : public TPortalAccounts {
 public:
  std::optional<TTermsOfUseAccount> TermsOfUseAccount(const std::string& client,
                                                      const std::string& code,
                                                      const std::string& login,
                                                      const std::string& digest) override {
    asked.push_back(client + "|" + code + "|" + login + "|" + digest);
    auto found = accounts.find(code.empty() ? login + "|" + digest : "code|" + code);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }
  bool SessionPasswordIs(int32_t, const std::string& p) override {
    return ascii::UpperCase(ascii::Trim(p)) == password;
  }
  bool ChangePassword(int32_t index, const std::string& p) override {
    changes.push_back(std::to_string(index) + ":" + p);
    password = ascii::UpperCase(ascii::Trim(p));
    return true;
  }
  std::string GroupMessage(int32_t) override { return message; }
  std::vector<TSetupLocation> SetupLocations() override { return locations; }
  TRouterSetupScript RouterSetupText(int32_t id) override {
    scriptsAsked.push_back(id);
    return scripts[id];
  }
  bool IsConsoleAddress(const std::string& address) override { return address == console; }

  std::map<std::string, TTermsOfUseAccount> accounts;  // "login|digest" or "code|CODE"
  std::vector<std::string> asked;
  std::string password = "SECRET";
  std::vector<std::string> changes;
  std::string message;
  std::vector<TSetupLocation> locations;
  std::map<int32_t, TRouterSetupScript> scripts;
  std::vector<int32_t> scriptsAsked;
  std::string console = "192.168.1.50";
};

class AccountPagesTest : public test::PortalEngineFixture {
 protected:
  void SetUp() override {
    PortalEngineFixture::SetUp();
    std::filesystem::copy_file(test::SourceDir() + "/data/userlanguage.txt",
                               data_.File(kUserLanguageFileName));
    ASSERT_TRUE(LoadUserLanguage());
    std::filesystem::copy_file(test::SourceDir() + "/data/TermsOfUse.htm",
                               data_.File("TermsOfUse.htm"));
    engine_->SetAccounts(accounts_);
  }
  // A form posted by LAN host 20.
  std::string Post(const std::string& uri, const std::string& body,
                   const std::string& client = "192.168.1.20") {
    return Page(uri, client, "en", body);
  }
  static bool Leftovers(const std::string& page) {
    return std::regex_search(page, std::regex("%[A-Za-z_]+%"));
  }
  static bool Shown(const std::string& page, const std::string& cls) {
    return page.find("class=\"" + cls + "\" style=\"display:\"") != std::string::npos;
  }

  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
};

TEST_F(AccountPagesTest, ControlPanelShowsTheSessionsCustomerAndHisLinks) {
  OpenCustomerSession();
  std::string page = Page("/cp.htm");
  EXPECT_NE(page.find("<title>Control panel</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; Rossi"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"changedata.htm?Username=demo\">Change password</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"logout.htm?Username=demo\">"), std::string::npos);
  EXPECT_NE(page.find("time.htm?Username=demo"), std::string::npos);
  EXPECT_NE(page.find("Remaining credit : "), std::string::npos);
  EXPECT_FALSE(Leftovers(page)) << page;

  struct Case {
    bool ticket;
    int32_t mode;
    bool payPal;
    bool changeData, recharge;
  } cases[] = {
      {false, 1, false, true, true},
      {false, 2, false, true, false},
      {false, 2, true, true, true},
      {true, 1, true, false, false},
  };
  for (const Case& c : cases) {
    sessions_->sessions[1].TicketUser = c.ticket;
    sessions_->sessions[1].NavigationMode = c.mode;
    ServerConfig->UsePayPal = c.payPal;
    page = Page("/cp.htm");
    auto shown = [&](const std::string& link) {
      size_t at = page.find(link);
      size_t p = page.rfind("<p style=\"display:", at);
      return at != std::string::npos && page.compare(p, 20, "<p style=\"display:\">") == 0;
    };
    EXPECT_EQ(shown("changedata.htm?"), c.changeData) << c.ticket << c.mode << c.payPal;
    EXPECT_EQ(shown("shop.htm?"), c.recharge) << c.ticket << c.mode << c.payPal;
  }
}

TEST_F(AccountPagesTest, ControlPanelForThePreviewAndRefusedForOthers) {
  std::string preview = Page("/cp.htm?previewmode=1");
  EXPECT_NE(preview.find("Mario Rossi"), std::string::npos) << preview;
  EXPECT_FALSE(Leftovers(preview)) << preview;
  // A LAN host without a session, and a stranger.
  for (const char* client : {"192.168.1.20", "203.0.113.9"})
    EXPECT_NE(Page("/cp.htm", client).find("You can't access this page using IP"),
              std::string::npos)
        << client;
}

// The check-login page without a form, and the login-accepted page of a session older than
// ten seconds, are the control panel.
TEST_F(AccountPagesTest, OtherPagesLeadToTheControlPanel) {
  OpenCustomerSession();
  EXPECT_NE(Post("/checklogin.htm", "").find("<title>Control panel</title>"), std::string::npos);
  sessions_->sessions[1].LoginTime = Now() - 11.0 / 86400;
  EXPECT_NE(Page("/loginok.htm").find("<title>Control panel</title>"), std::string::npos);
  sessions_->sessions[1].LoginTime = Now();
  EXPECT_NE(Page("/loginok.htm").find("<title>Login successful</title>"), std::string::npos);
}

TEST_F(AccountPagesTest, PasswordChangeChecksInOrderAndKeepsTheFieldsOfARefusal) {
  OpenCustomerSession();
  struct Case {
    std::string body;
    std::string error;  // "" for a change
  } cases[] = {
      {"OldPassword=wrong&Password=fresh1&RepeatPassword=fresh1&btCreate=1",
       "The current password is wrong"},
      {"OldPassword=+secret+&Password=abc&RepeatPassword=abc&btCreate=1",
       "The password must be at least 5 characters long"},
      {"OldPassword=secret&Password=+++++abcd&RepeatPassword=+++++abcd&btCreate=1",
       "The password must be at least 5 characters long"},
      {"OldPassword=secret&Password=fresh1&RepeatPassword=fresh2&btCreate=1",
       "The passwords do not match"},
      {"OldPassword=secret&Password=%zz&RepeatPassword=x&btCreate=1", "Error in parameters"},
  };
  for (const Case& c : cases) {
    std::string page = Post("/changedata.htm", c.body);
    EXPECT_NE(page.find(c.error), std::string::npos) << c.body << "\n" << page;
    EXPECT_TRUE(Shown(page, "error")) << c.body;
    EXPECT_FALSE(Shown(page, "ok")) << c.body;
    EXPECT_FALSE(Leftovers(page)) << page;
  }
  EXPECT_TRUE(accounts_->changes.empty());
  // A refused form comes back filled, escaped.
  std::string refused =
      Post("/changedata.htm", "OldPassword=%22%3E%3Cb%3E&Password=a&RepeatPassword=b&btCreate=1");
  EXPECT_NE(refused.find("value=\"&quot;&gt;&lt;b&gt;\""), std::string::npos) << refused;
  // Before the form is sent: the form alone.
  std::string blank = Page("/changedata.htm");
  EXPECT_FALSE(Shown(blank, "error"));
  EXPECT_FALSE(Shown(blank, "ok"));
  EXPECT_NE(blank.find("<p class=\"user\">demo</p>"), std::string::npos) << blank;
  EXPECT_NE(blank.find("Current password"), std::string::npos);
  EXPECT_FALSE(Leftovers(blank)) << blank;
}

// Each value is split from the raw form and decoded once: "+" and "%" of a password and
// an encoded "&" stay in their field.
TEST_F(AccountPagesTest, APasswordKeepsItsSignsInItsField) {
  OpenCustomerSession();
  struct Case {
    std::string encoded, decoded;
  } cases[] = {
      {"a%2Bb%2B123", "a+b+123"}, {"%252Bpass", "%2Bpass"}, {"x%26Login%3Dy", "x&Login=y"}};
  for (const Case& c : cases) {
    accounts_->changes.clear();
    std::string page =
        Post("/changedata.htm", "OldPassword=" + URLEncode(accounts_->password, false) +
                                    "&Password=" + c.encoded + "&RepeatPassword=" + c.encoded +
                                    "&btCreate=1");
    ASSERT_EQ(accounts_->changes, std::vector<std::string>{"1:" + c.decoded}) << c.encoded << "\n"
                                                                              << page;
    EXPECT_EQ(accounts_->password, ascii::UpperCase(c.decoded));
    EXPECT_TRUE(Shown(page, "ok")) << page;
    EXPECT_NE(page.find("Your password has been changed.<br><br><a href=cp.htm?Username=demo>"),
              std::string::npos)
        << page;
    // The passwords are not sent back once changed.
    EXPECT_EQ(page.find(TPageTemplate::Escape(c.decoded, TValueContext::Html)), std::string::npos);
    EXPECT_FALSE(Leftovers(page)) << page;
  }
}

TEST_F(AccountPagesTest, ThePreviewShowsTheFormAndChangesNothing) {
  std::string page = Post("/changedata.htm?previewmode=1",
                          "OldPassword=secret&Password=fresh1&RepeatPassword=fresh1&btCreate=1");
  EXPECT_TRUE(accounts_->changes.empty());
  EXPECT_FALSE(Shown(page, "ok"));
  EXPECT_FALSE(Leftovers(page)) << page;
  EXPECT_NE(Post("/changedata.htm", "btCreate=1", "203.0.113.9").find("You can't access"),
            std::string::npos);
}

TEST_F(AccountPagesTest, TheGroupMessageIsTheOperatorsHtmlWithTheCommonValues) {
  OpenCustomerSession();
  accounts_->message = "<h1 style=\"width:100%\">Welcome %User% to %SERVER%</h1>";
  std::string page = Page("/usermessage.htm");
  // The operator's markup as written; the customer's name escaped.
  EXPECT_EQ(page,
            "<h1 style=\"width:100%\">Welcome &lt;script&gt;alert(1)&lt;/script&gt; Rossi to "
            "192.168.1.1</h1>");
  accounts_->message.clear();
  EXPECT_EQ(Page("/usermessage.htm"), "");
  EXPECT_NE(Page("/usermessage.htm?previewmode=1").find("Mario Rossi"), std::string::npos);
  EXPECT_NE(Page("/usermessage.htm", "192.168.1.21").find("You can't access"), std::string::npos);
}

// The login form's post with the terms on: the terms for the customer, then the login
// posted on with the values it came with.
TEST_F(AccountPagesTest, TermsOfUseAreShownUntilAcceptedThenTheLoginGoesOn) {
  TTermsOfUseAccount ada;
  ada.Customer.Name = "<img src=x onerror=alert(1)>";
  ada.Customer.City = "Pisa";
  accounts_->accounts["ada|ABCDEF"] = ada;
  const std::string body =
      "IdUsrValue=TOKEN1&AutoLogin=false&macaddress=&Password=ABCDEF&UserID=ada&PasswordText=";
  std::string page = Post("/termsofuse.htm", body);
  EXPECT_EQ(accounts_->asked, std::vector<std::string>{"192.168.1.20||ada|ABCDEF"});
  EXPECT_NE(page.find("<title>Terms of use</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("action=\"checklogin.htm\""), std::string::npos);
  EXPECT_NE(page.find("name=\"IDUsrValue\" value=\"TOKEN1\""), std::string::npos);
  EXPECT_NE(page.find("name=\"UserID\" value=\"ada\""), std::string::npos);
  EXPECT_NE(page.find("name=\"Password\" value=\"ABCDEF\""), std::string::npos);
  EXPECT_NE(page.find("I ACCEPT"), std::string::npos);
  EXPECT_NE(page.find("I DO NOT ACCEPT"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("Pisa"), std::string::npos);
  EXPECT_NE(page.find("onload=\"\""), std::string::npos);
  EXPECT_FALSE(Leftovers(page)) << page;

  accounts_->accounts["ada|ABCDEF"].Accepted = true;
  page = Post("/termsofuse.htm", body);
  EXPECT_NE(page.find("onload=\"formTermsOfUse.submit();\""), std::string::npos) << page;
  EXPECT_EQ(page.find("I ACCEPT"), std::string::npos);
  EXPECT_EQ(page.find("<!--begin-->"), std::string::npos);
  EXPECT_NE(page.find("name=\"UserID\" value=\"ada\""), std::string::npos);
  EXPECT_FALSE(Leftovers(page)) << page;
}

TEST_F(AccountPagesTest, TermsOfUseForATicketForStrangersAndForNobody) {
  TTermsOfUseAccount ticket;
  accounts_->accounts["code|TK7"] = ticket;
  std::string page = Post("/termsofuse.htm", "IdUsrValue=T&CODE=TK7");
  EXPECT_EQ(accounts_->asked.back(), "192.168.1.20|TK7||");
  EXPECT_NE(page.find("name=\"CODE\" value=\"TK7\""), std::string::npos) << page;
  // No such customer: the refusal, with the login typed; values carried escaped.
  page = Post("/termsofuse.htm", "UserID=%22%3E%3Cscript%3E&Password=00");
  EXPECT_NE(page.find("<title>Login failed</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("Wrong username or password"), std::string::npos);
  EXPECT_EQ(page.find("\"><script>"), std::string::npos);
  // The designer's preview: the terms without a customer, where his data would go.
  page = Post("/termsofuse.htm?previewmode=1", "");
  EXPECT_NE(page.find("I ACCEPT"), std::string::npos) << page;
  EXPECT_NE(page.find("<p>%FIRSTNAME% %LASTNAME%,"), std::string::npos) << page;
  // Not a client of the portal.
  EXPECT_NE(Post("/termsofuse.htm", "UserID=ada", "203.0.113.9").find("You can't access"),
            std::string::npos);
}

// The set-up text holds the RADIUS secret: this machine and the consoles' addresses get it.
TEST_F(AccountPagesTest, TheSetupPageServesThisMachineAndTheConsolesOnly) {
  accounts_->locations = {{4, "Beach <bar>"}, {9, "Harbour"}};
  accounts_->scripts[4] = {"wget \"https://x/wrtcfg.asp?Secret=s%26t&ip3=60\"", ""};
  accounts_->scripts[9] = {"", "IP3 is not a number from 0 to 255"};
  struct Case {
    std::string uri, client;
    bool served;
    int32_t selected;
  } cases[] = {
      {"/setup.htm", "127.0.0.1", true, 4},
      {"/setup.htm?idlocation=9", "127.0.0.1", true, 9},
      {"/setup.htm?idlocation=77", "127.0.0.1", true, 4},
      {"/setup.htm", "192.168.1.50", true, 4},   // a console
      {"/setup.htm", "192.168.1.20", false, 0},  // a customer of the LAN
      {"/setup.htm?previewmode=1", "203.0.113.9", false, 0},
  };
  for (const Case& c : cases) {
    accounts_->scriptsAsked.clear();
    std::string page = Page(c.uri, c.client);
    if (!c.served) {
      EXPECT_NE(page.find("You can't access this page using IP " + c.client), std::string::npos)
          << c.uri << " " << c.client;
      EXPECT_TRUE(accounts_->scriptsAsked.empty());
      continue;
    }
    EXPECT_EQ(accounts_->scriptsAsked, std::vector<int32_t>{c.selected}) << c.uri;
    EXPECT_NE(page.find("<option" + std::string(c.selected == 4 ? " selected" : "") +
                        " value=\"4\">Beach &lt;bar&gt;</option>"),
              std::string::npos)
        << page;
    EXPECT_EQ(test::Occurrences(page, " selected"), 1u) << page;
    EXPECT_FALSE(Leftovers(page)) << page;
    if (c.selected == 4) {
      EXPECT_NE(page.find(">wget &quot;https://x/wrtcfg.asp?Secret=s&#37;26t&amp;ip3=60&quot;<"),
                std::string::npos)
          << page;
      EXPECT_FALSE(Shown(page, "error"));
    } else {
      EXPECT_NE(page.find("cannot be made: IP3 is not a number from 0 to 255."), std::string::npos)
          << page;
    }
  }
  accounts_->locations.clear();
  EXPECT_NE(Page("/setup.htm", "127.0.0.1").find("There aren't locations."), std::string::npos);
}

}  // namespace
}  // namespace qw
