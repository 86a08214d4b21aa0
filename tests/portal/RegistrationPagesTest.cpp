// The portal's registration pages over the real connection manager and database: refused
// while their registration is off, the form's checks in order, fields that stay in their
// own field whatever they hold, values shown again as text, and the SMS sent before the
// page is built (against a stub of the users web service).
#include "portal/RegistrationPages.h"

#include <filesystem>
#include <fstream>
#include <future>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "platform/EventLoop.h"
#include "portal/ConnectionManagerPortal.h"
#include "portal/PortalEngineFixture.h"
#include "portal/PortalPageQueue.h"
#include "portal/WebEngine.h"
#include "sessions/GatewayLinks.h"
#include "sessions/LoginSupport.h"
#include "support/OutsidePeers.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

constexpr const char* kDenied = "You can't access this page using IP";
constexpr const char* kImg = "%3Cimg+src%3Dx+onerror%3Dalert(1)%3E";
constexpr const char* kImgShown = "value=\"&lt;img src=x onerror=alert(1)&gt;\"";

class RegistrationPagesTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The shipped texts, which the pages show.
    std::filesystem::copy_file(test::SourceDir() + "/data/language.txt",
                               data_.File(kLanguageFileName),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
    ServerConfig->HotspotEnabled = true;
    TWebEngineSettings settings;
    settings.Folder = test::SourceDir() + "/data/WebServer";
    engine_ = std::make_unique<TWebEngine>(settings);
    engine_->SetNetwork(network_);
    engine_->SetSessions(std::make_shared<TConnectionManagerPortal>());
  }
  void TearDown() override {
    engine_.reset();
    LoginTest::TearDown();
  }
  // A form posted by LAN host 20, as the page queue builds it: an SMS form's SMS first, on
  // this thread without ServerLock.
  std::string Post(const std::string& uri, const std::string& body,
                   const std::string& client = "192.168.1.20") {
    TPortalRequest r;
    r.ClientAddress = client;
    r.PortalUri = uri;
    r.Language = "en";
    r.PostBody = body;
    if (TWebEngine::IsSmsRegistration(uri)) TRegistrationPages::SendSmsBeforePage(*engine_, r);
    return engine_->DispatchPortalPage(r);
  }
  static bool Has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
  }
  static bool Shown(const std::string& page, const std::string& id) {
    return Has(page, "id=\"" + id + "\" style=\"display:\"");
  }
  static bool Leftovers(const std::string& page) {
    return std::regex_search(page, std::regex("%[A-Za-z_]+%"));
  }
  TDbValue UserField(const std::string& login, const std::string& field) {
    auto q = Db().NewQuery("Select " + field + " From Users Where Login=?", {login});
    q->Open();
    return q->Eof() ? TDbValue() : q->FieldByName(field);
  }
  int64_t Users() { return Scalar("Select Count(*) From Users").AsInteger(); }

  std::shared_ptr<test::FakeNetwork> network_ = std::make_shared<test::FakeNetwork>();
  std::unique_ptr<TWebEngine> engine_;
};

TEST_P(RegistrationPagesTest, WebFormChecksFieldsAndOpensTheAccount) {
  ServerConfig->CaptivePortal.UseWebRegistration = false;
  EXPECT_TRUE(Has(Post("/registerweb.htm", ""), kDenied));
  ServerConfig->CaptivePortal.UseWebRegistration = true;
  const std::string form = Post("/registerweb.htm", "");
  EXPECT_TRUE(Has(form, "<title>Create your account</title>")) << form;
  EXPECT_TRUE(Shown(form, "error") == false && Shown(form, "ok") == false) << form;
  EXPECT_FALSE(Leftovers(form)) << form;
  AddUser("taken1");
  const int64_t before = Users();
  const std::string ok = "&EMail=a%40b.it&Login=newcomer&Password=pass1&RepeatPassword=pass1";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"btCreate=1&Firstname=&Lastname=Rossi" + ok, "Please enter your first name"},
      {"btCreate=1&Firstname=Ada&Lastname=+" + ok, "Please enter your last name"},
      {"btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=ab.it&Login=newcomer", "Invalid e-mail"},
      {"btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=a%40b.it&Login=abcd&Password=pass1",
       "The username must be at least 5"},
      {"btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=a%40b.it&Login=newcomer&Password=pa",
       "The password must be at least 5"},
      {"btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=a%40b.it&Login=newcomer&Password=pass1"
       "&RepeatPassword=pass2",
       "The passwords do not match"},
      {"btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=a%40b.it&Login=taken1&Password=pass1"
       "&RepeatPassword=pass1",
       "Registration failed: " + TranslateIn(142, CustomersPortalLanguage(CurrentLanguage))},
      {"btCreate=1&Firstname=Ada%zz&Lastname=Rossi" + ok, "Error in parameters"},
      {"btCreate=1&Firstname=Ada&Lastname=Ro%0Dssi" + ok, "Registration failed: Error in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string page = Post("/registerweb.htm", c.body);
    EXPECT_TRUE(Has(page, c.error)) << page;
    EXPECT_TRUE(Shown(page, "error")) << page;
    EXPECT_FALSE(Shown(page, "ok"));
  }
  EXPECT_EQ(Users(), before);
  // A refused form comes back filled, a name that would be markup as text.
  const std::string refused = Post("/registerweb.htm", std::string("btCreate=1&Firstname=") + kImg +
                                                           "&Lastname=Rossi&Login=abcd");
  EXPECT_TRUE(Has(refused, kImgShown)) << refused;
  EXPECT_FALSE(Has(refused, "<img src=x"));
  EXPECT_TRUE(Has(refused, "value=\"abcd\""));

  // Encoded "+", "%" and "&" stay in their own field.
  const std::string done =
      Post("/registerweb.htm", std::string("btCreate=1&Firstname=") + kImg +
                                   "&Lastname=a%2Bb&EMail=a%40b.it&Login=x%26Login%3Dy"
                                   "&Password=p%2B%252B&RepeatPassword=p%2B%252B");
  EXPECT_TRUE(Has(done, "Registration complete: you can now log in")) << done;
  EXPECT_TRUE(Shown(done, "ok"));
  EXPECT_EQ(UserField("x&Login=y", "Name").AsString(), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(UserField("x&Login=y", "LastName").AsString(), "a+b");
  EXPECT_EQ(UserField("x&Login=y", "PasswordMD5").AsString(), ComputePasswordMD5("p+%2B"));
  EXPECT_TRUE(UserField("y", "IDUser").IsNull());
  EXPECT_EQ(Users(), before + 1);
}

// One address opens a few accounts an hour, of fields that fit their columns; and only the
// portal's own customers open any: a host of the LAN, or the device of a remote location's
// open session.
TEST_P(RegistrationPagesTest, AccountsAreBoundedPerAddressHourAndColumnToOwnCustomers) {
  ServerConfig->CaptivePortal.UseWebRegistration = true;
  ServerConfig->WebRegistrationsPerAddressPerHour = 3;
  auto form = [](const std::string& login, const std::string& name = "Ada") {
    return "btCreate=1&Firstname=" + name + "&Lastname=Rossi&EMail=a%40b.it&Login=" + login +
           "&Password=pass1&RepeatPassword=pass1";
  };
  const int64_t before = Users();
  // A field longer than its column is refused; one that fills it is taken whole.
  for (const std::string& tooLong :
       {form("longname1", std::string(256, 'n')), form(std::string(256, 'l')),
        "btCreate=1&Firstname=Ada&Lastname=Rossi&EMail=a%40b.it&Login=longpass1&Password=" +
            std::string(256, 'p') + "&RepeatPassword=" + std::string(256, 'p')}) {
    const std::string page = Post("/registerweb.htm", tooLong);
    EXPECT_TRUE(Has(page, "Error in parameters")) << page.substr(0, 200);
  }
  EXPECT_EQ(Users(), before);
  EXPECT_TRUE(Has(Post("/registerweb.htm", form("fitting01", std::string(255, 'n'))),
                  "Registration complete"));
  EXPECT_EQ(UserField("fitting01", "Name").AsString(), std::string(255, 'n'));
  // Ten more from the same host: two more accounts this hour.
  int opened = 0;
  std::string refused;
  for (int i = 0; i < 10; ++i) {
    const std::string page = Post("/registerweb.htm", form("flood" + std::to_string(1000 + i)));
    if (Has(page, "Registration complete"))
      ++opened;
    else
      refused = page;
  }
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(Has(refused, "Registration failed: Too many accounts")) << refused;
  EXPECT_EQ(Users(), before + 3);
  // Another host of the LAN has accounts of its own; the first again an hour later.
  EXPECT_TRUE(
      Has(Post("/registerweb.htm", form("neighbour"), "192.168.1.21"), "Registration complete"));
  clock_.AddSeconds(3601);
  EXPECT_TRUE(Has(Post("/registerweb.htm", form("nexthour1")), "Registration complete"));
  EXPECT_EQ(Users(), before + 5);

  // With RADIUS on, a client outside the LAN is some outside access server's customer: he
  // opens an account only from the device of an open session of a remote location.
  ServerConfig->RadiusServerEnabled = true;
  constexpr const char* kRemote = "198.51.100.40";
  EXPECT_TRUE(Has(Post("/registerweb.htm", form("outsider1"), kRemote), kDenied));
  EXPECT_TRUE(Has(Post("/registerweb.htm", "", kRemote), kDenied));
  ServerConfig->UseWIFI = true;
  EXPECT_TRUE(Has(Post("/registersms.htm", "", kRemote), kDenied));
  EXPECT_EQ(Users(), before + 5);
  AddUser("roamer");
  TLoginRequest login;
  login.Login = "roamer";
  login.Kind = kConnectionRemoteLocation;
  login.IP = kRemote;
  std::string reply;
  ASSERT_GE(Login(login, reply), 0) << reply;
  EXPECT_TRUE(Has(Post("/registerweb.htm", form("roamer2"), kRemote), "Registration complete"));
  EXPECT_EQ(Users(), before + 7);
}

class SmsRegistrationPageTest : public RegistrationPagesTest {
 protected:
  void SetUp() override {
    RegistrationPagesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
    stub_ = std::make_unique<test::WebServiceStub>(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    TServerConfig& c = *ServerConfig;
    c.UsersWebServiceNamespace = "http://users.test/ws/";
    c.UsersWebServiceCustomerCode = "C-0042";
    c.UsersWebServiceURL = stub_->Url("/accept/40");
    c.AvailableSMS = 50;
    c.SMSText = "L=%LOGIN% P=%PASSWORD%";
    c.IDGroup = c.IDWIFIGroup = group_;
    c.IDWeeklyRatePlan = c.IDWIFIWeeklyRatePlan = plan_;
    c.UseWIFI = true;
    c.BornDateRequired = 1;
  }
  size_t Sent() { return stub_->Requests().size(); }
  std::string LastPassword() {
    const auto r = stub_->Requests();
    if (r.empty()) return {};
    const size_t p = r.back().body.find("P=");
    return p == std::string::npos ? "" : r.back().body.substr(p + 2, 8);
  }

  test::TempDir dir_;
  std::unique_ptr<test::WebServiceStub> stub_;
};

TEST_P(SmsRegistrationPageTest, ChecksBeforeAnySmsThenTheAccountOfTheNumber) {
  ServerConfig->UseWIFI = false;
  EXPECT_TRUE(Has(Post("/registersms.htm",
                       "btCreate=1&MobilePhoneNumber=3331234567"
                       "&FirstName=Ada&LastName=Rossi"),
                  kDenied));
  ServerConfig->UseWIFI = true;
  const std::string form = Post("/registersms.htm", "");
  EXPECT_TRUE(Has(form, "<title>Sign up by SMS</title>")) << form;
  EXPECT_TRUE(Has(form, "First name*"));
  EXPECT_FALSE(Leftovers(form)) << form;
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"btCreate=1&MobilePhoneNumber=33312345&FirstName=Ada&LastName=Rossi",
       "Invalid mobile phone number"},
      {"btCreate=1&MobilePhoneNumber=3331234567&FirstName=&LastName=Rossi",
       "First name is required !"},
      {"btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada&LastName=Rossi&BornDate=99%2F99",
       "Date of birth is not valid !"},
      {"btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada%zz&LastName=Rossi",
       "Parameter error"},
      {"btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada&LastName=Ro%0Assi",
       "Parameter error"},
      {"btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada&LastName=Rossi&City=" +
           std::string(256, 'c'),
       "Parameter error"},
      {"btCreate=1&MobilePhoneNumber=333123abc&FirstName=Ada&LastName=Rossi",
       "Registration failed: Invalid mobile phone number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string page = Post("/registersms.htm", c.body);
    EXPECT_TRUE(Has(page, c.error)) << page;
    EXPECT_TRUE(Shown(page, "error")) << page;
  }
  ServerConfig->CountryRequired = 2;
  EXPECT_TRUE(Has(Post("/registersms.htm",
                       "btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada&LastName=Rossi"),
                  "Country is required !"));
  ServerConfig->CountryRequired = 0;
  EXPECT_EQ(Sent(), 0u);
  EXPECT_TRUE(UserField("3331234567", "IDUser").IsNull());

  // A form the connection's thread did not send first sends nothing from the page.
  TPortalRequest r;
  r.ClientAddress = "192.168.1.20";
  r.PortalUri = "/registersms.htm";
  r.Language = "en";
  r.PostBody = "btCreate=1&MobilePhoneNumber=3331234567&FirstName=Ada&LastName=Rossi";
  EXPECT_TRUE(Has(engine_->DispatchPortalPage(r), "Parameter error"));
  EXPECT_EQ(Sent(), 0u);

  const std::string done =
      Post("/registersms.htm", std::string("btCreate=1&MobilePhoneNumber=%2B39+333+1234567") +
                                   "&FirstName=" + kImg + "&LastName=x%26MobilePhone%3D999");
  EXPECT_TRUE(Has(done, "you will shortly receive an SMS")) << done;
  EXPECT_TRUE(Has(done, "<a href=login.htm>"));
  EXPECT_TRUE(Shown(done, "ok"));
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(UserField("3331234567", "Name").AsString(), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(UserField("3331234567", "LastName").AsString(), "x&MobilePhone=999");
  EXPECT_EQ(UserField("3331234567", "PasswordMD5").AsString(), ComputePasswordMD5(LastPassword()));
  EXPECT_TRUE(UserField("999", "IDUser").IsNull());

  // The service's refusal is the page's error, the form kept with its values as text.
  ServerConfig->UsersWebServiceURL = stub_->Url("/refuse/Credito%20esaurito");
  const std::string refused = Post("/registersms.htm", std::string("btCreate=1") +
                                                           "&MobilePhoneNumber=3337654321"
                                                           "&FirstName=" +
                                                           kImg + "&LastName=Rossi");
  EXPECT_TRUE(Has(refused, "Registration failed: Credito esaurito")) << refused;
  EXPECT_TRUE(Has(refused, kImgShown)) << refused;
  EXPECT_FALSE(Has(refused, "<img src=x"));
  EXPECT_TRUE(UserField("3337654321", "IDUser").IsNull());
}

// Through the page queue: the SMS goes out before the page is queued, so neither the main
// loop nor ServerLock waits for the service, and its wait is not counted in the page's time.
TEST_P(SmsRegistrationPageTest, AnSmsWaitingForTheServiceStopsNoPage) {
  ServerConfig->UsersWebServiceURL = stub_->Url("/hold/2");
  ServerConfig->CaptivePortal.UseWebRegistration = true;
  using namespace std::chrono_literals;
  EventLoop loop;
  TPortalPageQueue queue(*engine_, 30s, &loop);
  TPortalPageQueue hasty(*engine_, 1s, &loop);  // shorter than the service's hold
  std::thread loopThread([&] { loop.Run(); });
  TPortalRequest sms;
  sms.ClientAddress = "192.168.1.20";
  sms.PortalUri = "/registersms.htm";
  sms.Language = "en";
  sms.PostBody = "btCreate=1&MobilePhoneNumber=3335550000&FirstName=Ada&LastName=Rossi";
  auto smsPage = std::async(std::launch::async, [&] { return hasty.BuildPortalPage(sms); });
  // Once the service holds the SMS, another page is built meanwhile.
  ASSERT_TRUE(test::WaitUntil([&] { return Sent() == 1; }, 10s));
  TPortalRequest other = sms;
  other.PortalUri = "/registerweb.htm";
  other.PostBody.clear();
  auto page = queue.BuildPortalPage(other);
  EXPECT_NE(smsPage.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(Has(*page, "<title>Create your account</title>"));
  auto done = smsPage.get();
  loop.Stop();
  loopThread.join();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(Has(*done, "you will shortly receive an SMS")) << *done;
  EXPECT_FALSE(UserField("3335550000", "IDUser").IsNull());
}

QW_DATABASE_TEST_P(RegistrationPagesTest);
QW_DATABASE_TEST_P(SmsRegistrationPageTest);

}  // namespace
}  // namespace qw
