// The login page for customers of outside access gateways: the gateway's parameters, the
// pages that send the browser back to it, and what hostile values become.
#include "portal/GatewayLogin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "portal/PortalEngineFixture.h"
#include "support/Occurrences.h"

namespace qw {
namespace {

// Sessions with remote locations by NAS identifier.
class GatewaySessions : public test::FakeSessions {
 public:
  std::optional<TGatewayLocation> GatewayLocation(const std::string& nasId) override {
    if (nasId.empty()) {
      if (locations.empty()) return std::nullopt;
      return locations.begin()->second;
    }
    for (auto& [id, location] : locations)
      if (ascii::EqualsIgnoreCase(id, nasId)) return location;
    return std::nullopt;
  }
  std::map<std::string, TGatewayLocation> locations;
};

constexpr const char* kClient = "172.16.5.9";  // a customer behind a remote gateway
constexpr const char* kChallenge = "00112233445566778899aabbccddeeff";

class GatewayLoginTest : public test::PortalEngineFixture {
 protected:
  void SetUp() override {
    PortalEngineFixture::SetUp();
    ServerConfig->RadiusServerEnabled = true;
    ServerConfig->RadiusSharedSecret = "s3cret";
    gateways_ = std::make_shared<GatewaySessions>();
    gateways_->locations["site1"] = {true, 0, "site1", {"10.1.0.1"}};
    gateways_->locations["mk1"] = {true, 2, "mk1", {"10.1.0.1"}};
    gateways_->locations["off1"] = {false, 0, "off1", {"10.1.0.1"}};
    sessions_ = gateways_;
    engine_ = NewEngine();
  }
  std::string Login(const std::string& query, const std::string& body = "") {
    return Page("/login.htm" + (query.empty() ? "" : "?" + query), kClient, "en", body);
  }
  static std::string Submitted(const std::string& extra) {
    return "UserID=bob&Password=" + ComputePasswordMD5("pw") +
           "&ButtonClicked=1&CHAPRESPONSE=CR1&uamip=10.1.0.1&uamport=3990&challenge=" + kChallenge +
           "&" + extra;
  }
  std::shared_ptr<GatewaySessions> gateways_;
};

TEST(GatewayParams, BodyThenQueryAndNoForgedParameters) {
  struct Case {
    const char* body;
    const char* query;
    TGatewayParams expected;
  };
  auto with = [](auto fill) {
    TGatewayParams p;
    fill(p);
    return p;
  };
  const Case cases[] = {
      {"USERID=bob&PASSWORD=ab%63&ButtonClicked=1", "", with([](TGatewayParams& p) {
         p.UserId = "bob";
         p.Password = "ABC";
         p.ButtonClicked = "1";
       })},
      // The query's value wins, even an empty one; error, reply and uid only from the query.
      {"uamip=1.1.1.1&res=success&error=x&reply=y&uid=z",
       "uamip=10.0.0.1&res=", with([](TGatewayParams& p) { p.UamIp = "10.0.0.1"; })},
      // An encoded "&res=success" inside userurl stays inside userurl.
      {"", "userurl=http%3A%2F%2Fx%2F%3Fres%3Dsuccess%26uid%3Dadmin%26challenge%3D1",
       with([](TGatewayParams& p) { p.UserUrl = "http://x/?res=success&uid=admin&challenge=1"; })},
      // Names are matched whole.
      {"xres=success&nasidx=n", "myuid=admin&reschallenge=1", with([](TGatewayParams&) {})},
      // A bad escape counts as absent.
      {"uamip=%zz", "", with([](TGatewayParams&) {})},
      {"CODE=abcd1234&AutoLogin=TRUE&mac=00-11", "chap-id=7&nasid=Site1",
       with([](TGatewayParams& p) {
         p.Code = "abcd1234";
         p.AutoLogin = "TRUE";
         p.Mac = "00-11";
         p.ChapId = "7";
         p.NasId = "Site1";
       })},
  };
  for (const Case& c : cases) {
    TGatewayParams p = ParseGatewayParams(c.body, c.query);
    const TGatewayParams& e = c.expected;
    SCOPED_TRACE(std::string(c.body) + " | " + c.query);
    EXPECT_EQ(p.UserId, e.UserId);
    EXPECT_EQ(p.Code, e.Code);
    EXPECT_EQ(p.Password, e.Password);
    EXPECT_EQ(p.ButtonClicked, e.ButtonClicked);
    EXPECT_EQ(p.AutoLogin, e.AutoLogin);
    EXPECT_EQ(p.Res, e.Res);
    EXPECT_EQ(p.Error, e.Error);
    EXPECT_EQ(p.Reply, e.Reply);
    EXPECT_EQ(p.Uid, e.Uid);
    EXPECT_EQ(p.UamIp, e.UamIp);
    EXPECT_EQ(p.UserUrl, e.UserUrl);
    EXPECT_EQ(p.NasId, e.NasId);
    EXPECT_EQ(p.Mac, e.Mac);
    EXPECT_EQ(p.ChapId, e.ChapId);
    EXPECT_FALSE(p.HasChallenge);
  }
  EXPECT_TRUE(ParseGatewayParams("challenge=", "").HasChallenge);
  EXPECT_TRUE(ParseGatewayParams("", "res=notyet&challenge=ab").HasChallenge);
}

TEST(GatewayParams, ChapResponseOfTheChallengeAndSecret) {
  auto md5 = [](const std::string& bytes) { return MD5OfString(bytes); };
  auto raw = [](const TMD5Digest& d) { return std::string(d.begin(), d.end()); };
  const std::string challengeBytes(
      "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  const std::string expected =
      MD5DigestToHex(md5(std::string(1, '\0') + "PW" + raw(md5(challengeBytes + "sec"))));
  EXPECT_EQ(UamChapResponse(kChallenge, "PW", "sec"), expected);
  EXPECT_EQ(UamChapResponse(ascii::UpperCase(kChallenge), "PW", "sec"), expected);
  // 31 digits, or no digits: the challenge counts as empty.
  const std::string empty = MD5DigestToHex(md5(std::string(1, '\0') + "PW" + raw(md5("sec"))));
  EXPECT_EQ(UamChapResponse(std::string(kChallenge).substr(0, 31), "PW", "sec"), empty);
  EXPECT_EQ(UamChapResponse("", "PW", "sec"), empty);
  EXPECT_EQ(UamChapResponse("zz112233445566778899aabbccddeeff", "PW", "sec"), empty);
}

TEST_F(GatewayLoginTest, SubmittedFormGoesBackToTheGatewayAsItsKindExpects) {
  const std::string password = ComputePasswordMD5("pw");
  const std::string response = UamChapResponse(kChallenge, password, "s3cret");
  std::string uam = Login("", Submitted("nasid=site1&userurl=http%3A%2F%2Fnews.example%2F"));
  EXPECT_NE(
      uam.find("<meta http-equiv=\"refresh\" content=\"0;url=http://10.1.0.1:3990/"
               "logon?username=bob&amp;response=" +
               response + "&amp;userurl=http&#37;3A&#37;2F&#37;2Fnews&#37;2Eexample&#37;2F\">"),
      std::string::npos)
      << uam;
  EXPECT_NE(uam.find("<LoginResultsURL>\rhttp://10.1.0.1:3990/logon?username=bob&amp;password=" +
                     response + "</LoginResultsURL>"),
            std::string::npos)
      << uam;
  EXPECT_NE(uam.find("<ResponseCode>201</ResponseCode>"), std::string::npos);
  // A ticket code logs in as the ticket.
  std::string ticket = Login("", Submitted("nasid=site1&CODE=abcd1234"));
  EXPECT_NE(ticket.find("username=PREPAIDTICKETabcd1234&amp;"), std::string::npos) << ticket;
  // A router of type 2 gets the form that posts itself.
  std::string router = Login("", Submitted("nasid=MK1"));
  EXPECT_EQ(router,
            "<html><head></head><body><form name=\"sendin\" action=\"http://10.1.0.1/login\" "
            "method=\"post\"><input type=\"hidden\" name=\"username\" value=\"bob\" /><input "
            "type=\"hidden\" name=\"password\" value=\"CR1\" /></form><script "
            "language=\"JavaScript\">         document.sendin.submit();</script></body></html>");
  // An automatic submit: the device's next form is not filled again.
  Login("", Submitted("nasid=site1&AutoLogin=true&mac=aa-bb-cc-dd-ee-ff"));
  EXPECT_EQ(gateways_->disabledMacs.count("AA-BB-CC-DD-EE-FF"), 1u);
  // No identifier: the first location's kind (mk1's).
  EXPECT_NE(Login("", Submitted("")).find("action=\"http://10.1.0.1/login\""), std::string::npos);
  gateways_->locations.clear();
  EXPECT_EQ(Login("", Submitted("")).rfind("<html><body><center><h1>You can't access", 0), 0u);
}

TEST_F(GatewayLoginTest, GatewayOutcomesAndLocations) {
  // Success: the page of the session the gateway opened for this client.
  TPortalSession s = sessions_->customer;
  s.Login = "abcd1234";
  s.ConnectionKind = 3;
  s.ClientAddress = kClient;
  sessions_->sessions[3] = s;
  std::string ok = Login("res=success&uid=prepaidticketabcd1234&nasid=site1");
  EXPECT_NE(ok.find("Login successful"), std::string::npos) << ok;
  // Another client's session is not shown to this one.
  sessions_->sessions[3].ClientAddress = "172.16.5.10";
  EXPECT_EQ(Login("res=success&uid=abcd1234").find("Login successful"), std::string::npos);
  EXPECT_NE(Login("res=logoff").find("Logged out<BR>"), std::string::npos);
  // The reply, decoded once more: a login, "#" and the message.
  std::string ko = Login("res=failed&reply=user1%2523wrong%2520password");
  EXPECT_NE(ko.find("Wrong password"), std::string::npos) << ko;
  EXPECT_NE(ko.find("login.htm?Username=user1"), std::string::npos) << ko;
  std::string error = Login("error=timed%20out");
  EXPECT_NE(error.find("Timed out"), std::string::npos) << error;
  EXPECT_EQ(error.find("Username="), std::string::npos);
  // Not yet logged in: the form, carrying the gateway's values back.
  std::string form = Login("res=notyet&challenge=" + std::string(kChallenge) +
                           "&uamip=10.1.0.1&uamport=3990&nasid=site1&mac=00-aa");
  EXPECT_NE(form.find("name=\"challenge\" value=\"" + std::string(kChallenge) + "\""),
            std::string::npos)
      << form;
  EXPECT_NE(form.find("name=\"uamport\" value=\"3990\""), std::string::npos);
  EXPECT_NE(form.find("action=\"login.htm\""), std::string::npos);
  std::regex leftover("%[A-Za-z_-]+%");
  EXPECT_FALSE(std::regex_search(form, leftover)) << form;
  // Without a gateway's values: the redirect page would lead to the login page, which
  // leads here again; the client is denied. A home page elsewhere is where it leads.
  EXPECT_EQ(Login("res=notyet&nasid=site1"), TWebEngine::AccessDeniedPage(kClient, "site1"));
  // Locations: unknown and disabled.
  EXPECT_EQ(Login("res=notyet&challenge=1&nasid=nowhere"),
            TWebEngine::AccessDeniedPage(kClient, "nowhere"));
  EXPECT_NE(Login("res=success&nasid=OFF1").find("<html><body><h1><br><center>"),
            std::string::npos);
}

TEST_F(GatewayLoginTest, HostileValuesAreEscapedOrRefused) {
  for (const char* url :
       {"%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "--%3E%3Cscript%3Ex", "a%26res%3Dsuccess"}) {
    std::string uam = Login("", Submitted(std::string("nasid=site1&userurl=") + url));
    SCOPED_TRACE(url);
    EXPECT_EQ(uam.find("<script"), std::string::npos) << uam;
    EXPECT_EQ(test::Occurrences(uam, "-->"), 1u) << uam;
    EXPECT_EQ(test::Occurrences(uam, "--"), 2u) << uam;  // the comment's own markers
    EXPECT_EQ(uam.find("&res=success"), std::string::npos);
    std::string form = Login(std::string("res=notyet&challenge=1&userurl=") + url);
    EXPECT_EQ(form.find("<script>alert"), std::string::npos);
    EXPECT_EQ(form.find("\"><script"), std::string::npos);
    EXPECT_EQ(form.find("--><script"), std::string::npos);
  }
  // The credentials go only to an address and a port.
  for (const char* bad : {"uamip=evil.example&uamport=80", "uamip=10.1.0.1%22%3E&uamport=80",
                          "uamip=10.1.0.1&uamport=80%2Fx", "uamip=10.1.0.1&uamport=0",
                          "uamip=10.1.0.1&uamport=65536", "uamip=&uamport=80"}) {
    std::string body = "UserID=bob&Password=x&ButtonClicked=1&nasid=site1&" + std::string(bad);
    EXPECT_EQ(Login("", body), TWebEngine::AccessDeniedPage(kClient, "site1")) << bad;
  }
  EXPECT_EQ(Login("", "UserID=bob&ButtonClicked=1&nasid=mk1&uamip=10.1.0.1%2Fx"),
            TWebEngine::AccessDeniedPage(kClient, "mk1"));
  // A router form's values are attribute text.
  std::string router = Login("", "UserID=%22%3E%3Cb%3E&ButtonClicked=1&nasid=mk1&uamip=10.1.0.1");
  EXPECT_NE(router.find("value=\"&quot;&gt;&lt;b&gt;\""), std::string::npos) << router;
}

// A client of an outside access server without a gateway's values gets the redirect page
// to the home page, unless the home page would give him the redirect page again.
TEST_F(GatewayLoginTest, TheRedirectPageNeverLeadsBackToItself) {
  struct Case {
    const char* homePage;
    bool leadsBack;
  };
  const Case cases[] = {
      {"/login.htm", true},
      {"login.htm", true},
      {"/LoginTicket.htm?x=1", true},
      {"/", true},
      {"", true},
      {"/notfound.htm", true},
      {"http://192.168.1.1/login.htm", true},  // this server's LAN address
      {"http://127.0.0.1:8080/", true},
      {"http://www.shop.example/login.htm", false},
      {"/welcome.htm", false},
      {"/login.htm?previewmode=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.homePage);
    TWebEngineSettings settings;
    settings.Folder = Folder();
    settings.HomePage = c.homePage;
    engine_ = std::make_unique<TWebEngine>(settings);
    engine_->SetNetwork(network_);
    engine_->SetSessions(sessions_);
    for (const char* uri : {"/login.htm?res=notyet&nasid=site1", "/"}) {
      const std::string page = Page(uri, kClient);
      if (c.leadsBack) {
        EXPECT_EQ(page.rfind("<html><body><center><h1>You can't access this page using IP " +
                                 std::string(kClient),
                             0),
                  0u)
            << uri << ": " << page;
      } else {
        EXPECT_NE(page.find("<title>Redirect to login page</title>"), std::string::npos)
            << uri << ": " << page;
      }
    }
  }
}

// The answer goes only to the location's own router: another address in the link is
// refused, and the log says so.
TEST_F(GatewayLoginTest, TheAnswerGoesOnlyToTheLocationsOwnRouter) {
  gateways_->locations["dyn1"] = {true, 0, "dyn1", {}};  // a host name that did not resolve
  gateways_->locations["lan1"] = {true, 2, "lan1", {"10.9.0.1", "10.2.0.9"}};
  struct Case {
    const char* nas;
    const char* uamip;
    const char* sentTo;  // empty: refused
  };
  const Case cases[] = {
      {"site1", "10.1.0.1", "http://10.1.0.1:3990/logon?"},
      {"site1", "203.0.113.66", ""},
      {"site1", "10.1.0.10", ""},
      {"mk1", "10.1.0.1", "action=\"http://10.1.0.1/login\""},
      {"mk1", "203.0.113.66", ""},
      {"lan1", "10.2.0.9", "action=\"http://10.2.0.9/login\""},
      {"lan1", "10.9.0.1", "action=\"http://10.9.0.1/login\""},
      {"dyn1", "10.1.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nas) + " " + c.uamip);
    const std::string body =
        "UserID=carl&Password=" + ComputePasswordMD5("pw") +
        "&ButtonClicked=1&CHAPRESPONSE=CR1&uamport=3990&challenge=" + kChallenge +
        "&nasid=" + c.nas + "&uamip=" + c.uamip;
    const std::string page = Login("", body);
    if (*c.sentTo) {
      EXPECT_NE(page.find(c.sentTo), std::string::npos) << page;
    } else {
      EXPECT_EQ(page, TWebEngine::AccessDeniedPage(kClient, c.nas));
    }
  }
  const std::string log = data_.Log();
  EXPECT_NE(log.find("Outside-gateway login from 172.16.5.9 refused: uamip \"203.0.113.66\" is "
                     "not the router of location \"site1\" (10.1.0.1)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("is not the router of location \"dyn1\" (it has no address)"),
            std::string::npos)
      << log;
  // Refused links are no tries: nothing was counted against the client.
  EXPECT_TRUE(gateways_->throttle.Allowed("peer:172.16.5.9", "login:carl"));
}

// Each CHAP response made from a typed password counts as a try at the login throttle:
// 300 guesses at one login get as many answers as failed logins would, and the client's
// further guesses at any login are refused too. Another client is not held back, and a
// customer whom his gateway logged in goes on as after a right password.
TEST_F(GatewayLoginTest, ChapAnswersCountAsLoginTries) {
  auto guess = [&](const std::string& client, const std::string& login, int n) {
    const std::string body =
        "UserID=" + login + "&Password=" + ComputePasswordMD5("guess" + std::to_string(n)) +
        "&ButtonClicked=1&uamip=10.1.0.1&uamport=3990&nasid=site1&challenge=" + kChallenge;
    return Page("/login.htm", client, "en", body);
  };
  auto answered = [](const std::string& page) {
    return page.find("/logon?username=") != std::string::npos;
  };
  const TLoginThrottle::TSettings limits = gateways_->throttle.Settings();
  int answers = 0;
  std::string refused;
  for (int n = 0; n < 300; ++n) {
    std::string page = guess(kClient, "bob", n);
    if (answered(page))
      ++answers;
    else
      refused = page;
  }
  EXPECT_EQ(answers, limits.failuresPerLogin);
  EXPECT_NE(refused.find("<title>Login failed</title>"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("/logon?"), std::string::npos);
  // Other logins from the same client: up to the client's own limit, then none.
  answers = 0;
  for (int n = 0; n < 300; ++n) answers += answered(guess(kClient, "bob" + std::to_string(n), n));
  EXPECT_EQ(answers, limits.failuresPerWorkstation - limits.failuresPerLogin);
  // A ticket code is a login of its own kind.
  EXPECT_FALSE(answered(Login("", Submitted("nasid=site1&CODE=abcd1234"))));
  // Another client is answered.
  EXPECT_TRUE(answered(guess("172.16.5.77", "carl", 0)));
  // A customer whom his gateway logged in: his tries so far are no guesses, his next
  // logins are answered as the first ones were.
  TPortalSession s = sessions_->customer;
  s.Login = "carl";
  s.ConnectionKind = 3;
  s.ClientAddress = "172.16.5.77";
  sessions_->sessions[4] = s;
  for (int n = 1; n < limits.failuresPerLogin - 1; ++n) guess("172.16.5.77", "carl", n);
  std::string ok = Page("/login.htm?res=success&uid=carl&nasid=site1", "172.16.5.77");
  EXPECT_NE(ok.find("Login successful"), std::string::npos) << ok;
  answers = 0;
  for (int n = 1; n < limits.failuresPerLogin; ++n)
    answers += answered(guess("172.16.5.77", "carl", n));
  EXPECT_EQ(answers, limits.failuresPerLogin - 1);
}

}  // namespace
}  // namespace qw
