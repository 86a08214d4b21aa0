// SendSms over the users web service, against a python3 stub of the service on loopback
// that records what it gets and accepts, refuses, faults, fails or holds its answer.
#include "CommonQuaywise/SmsSending.h"

#include <pugixml.hpp>

#include <chrono>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/UsersServicesSoap.h"
#include "support/DataFolder.h"
#include "support/OutsidePeers.h"
#include "support/ShopEnvironment.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class SendSmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ServerConfig.Set(std::make_unique<TServerConfig>(
        test::ShopEnvironment(data_.DataFolder(), data_.DataFolder())));
    stub_ = std::make_unique<test::WebServiceStub>(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    ServerConfig->UsersWebServiceNamespace = "http://users.test/ws/";
    ServerConfig->UsersWebServiceCustomerCode = "C-0042";
    ServerConfig->UsersWebServicePassword = "Pw&<segreta>";
    ServerConfig->UsersWebServiceHeading = "Caff\xE8 Rossi";
    ServerConfig->UsersWebServiceTimeout = 20;
    ServerConfig->AvailableSMS = 5;
  }
  void TearDown() override {
    SetInternationalEdition(false);
    ServerConfig.Reset();
  }
  void Use(const std::string& path) { ServerConfig->UsersWebServiceURL = stub_->Url(path); }

  test::ScopedDataFolder data_;
  test::TempDir dir_;
  std::unique_ptr<test::WebServiceStub> stub_;
};

TEST_F(SendSmsTest, AcceptedTheCreditIsKept) {
  Use("/accept/12");
  std::string error = "stale";
  EXPECT_TRUE(SendSms("Attivazione", "3331234567",
                      "Dati di accesso : \r\rNome Utente : 3331234567\r\rPassword : AB12CD34 \x80",
                      error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ServerConfig->AvailableSMS, 12);

  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].soapAction, "\"http://users.test/ws/RichiestaInvioSMS\"");
  EXPECT_EQ(requests[0].contentType, "text/xml; charset=utf-8");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(requests[0].body.c_str())) << requests[0].body;
  pugi::xml_node call = doc.document_element().first_child().child("RichiestaInvioSMS");
  ASSERT_TRUE(call) << requests[0].body;
  EXPECT_STREQ(call.attribute("xmlns").value(), "http://users.test/ws/");
  std::vector<std::string> order;
  for (pugi::xml_node n : call.children()) order.push_back(n.name());
  EXPECT_EQ(order, (std::vector<std::string>{"softPar", "mittente", "destinatario", "testo",
                                             "smsDisponibili"}));
  std::vector<std::string> fields;
  for (pugi::xml_node n : call.child("softPar").children()) fields.push_back(n.name());
  EXPECT_EQ(fields, (std::vector<std::string>{"codiceUtente", "password", "nomeProgramma",
                                              "intestazione", "versioneProgramma"}))
      << "codServizio is never set, so never sent";
  pugi::xml_node softPar = call.child("softPar");
  EXPECT_STREQ(softPar.child("codiceUtente").text().get(), "C-0042");
  EXPECT_STREQ(softPar.child("password").text().get(), "Pw&<segreta>");
  EXPECT_STREQ(softPar.child("nomeProgramma").text().get(), "TorvanelleQuaywise");
  EXPECT_STREQ(softPar.child("intestazione").text().get(), "Caff\xC3\xA8 Rossi");
  EXPECT_STREQ(softPar.child("versioneProgramma").text().get(), "4");
  EXPECT_STREQ(call.child("mittente").text().get(), "Attivazione");
  EXPECT_STREQ(call.child("destinatario").text().get(), "3331234567");
  EXPECT_STREQ(
      call.child("testo").text().get(),
      "Dati di accesso : \r\rNome Utente : 3331234567\r\rPassword : AB12CD34 \xE2\x82\xAC");
}

TEST_F(SendSmsTest, RefusedTheReasonComesBackAndTheCreditStays) {
  Use("/refuse/Credito%20insufficiente%20per%20l%27invio%20%C3%A8%20scaduto");
  std::string error;
  EXPECT_TRUE(SendSms("Attivazione", "3331234567", "testo", error));
  EXPECT_EQ(error, "Credito insufficiente per l'invio \xE8 scaduto");
  EXPECT_EQ(ServerConfig->AvailableSMS, 5);
}

TEST_F(SendSmsTest, NoUsableAnswerIsFalseWithNoTextAndIsLogged) {
  struct Case {
    const char* path;
    const char* logged;  // part of the level-0 line
  } cases[] = {
      {"/fault/Utente%20Pw%26%3Csegreta%3E%20sconosciuto", "Utente ***** sconosciuto"},
      {"/error500", "HTTP status 500"},
      {"/garbage", "not a SOAP envelope"},
  };
  for (const auto& c : cases) {
    Use(c.path);
    std::string error;
    EXPECT_FALSE(SendSms("Attivazione", "3331234567", "testo", error)) << c.path;
    EXPECT_EQ(error, "") << c.path;
    EXPECT_EQ(ServerConfig->AvailableSMS, 5) << c.path;
    std::string log = data_.Log();
    EXPECT_NE(log.find("SMS to 3331234567 not sent : "), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("\",\"0\"\r\n"), std::string::npos) << "level 0: " << log;
    EXPECT_EQ(log.find("segreta"), std::string::npos) << "the password never shows: " << log;
  }
}

TEST_F(SendSmsTest, AHeldAnswerEndsAtTheServiceTimeout) {
  Use("/hold/10");
  ServerConfig->UsersWebServiceTimeout = 1;
  std::string error;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendSms("Attivazione", "3331234567", "testo", error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(error, "");
}

TEST_F(SendSmsTest, TheExchangeRunsWithoutServerLock) {
  Use("/hold/1");
  std::string error;
  std::atomic<bool> done{false};
  std::jthread sender([&] { done = SendSms("Attivazione", "3331234567", "testo", error); });
  // While the service holds its answer, the lock is free for everyone else.
  std::this_thread::sleep_for(300ms);
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_FALSE(done.load());
  }
  sender.join();
  EXPECT_TRUE(done.load());
  ServerLockGuard lock(ServerLock());
  EXPECT_EQ(ServerConfig->AvailableSMS, 7);
}

TEST_F(SendSmsTest, WithoutAServiceNothingIsSent) {
  std::string error;
  ServerConfig->UsersWebServiceURL.clear();
  EXPECT_FALSE(SendSms("Attivazione", "3331234567", "testo", error));
  EXPECT_NE(data_.Log().find("UsersWebServiceURL is not set"), std::string::npos);
  Use("/accept/3");
  ServerConfig->UsersWebServiceNamespace.clear();
  EXPECT_FALSE(SendSms("Attivazione", "3331234567", "testo", error));
  EXPECT_NE(data_.Log().find("UsersWebServiceNamespace is not set"), std::string::npos);
  EXPECT_TRUE(stub_->Requests().empty());

  uint16_t port;
  {
    test::SilentListener gone;
    port = gone.Port();
  }
  ServerConfig->UsersWebServiceNamespace = "http://users.test/ws/";
  ServerConfig->UsersWebServiceURL = "http://127.0.0.1:" + std::to_string(port) + "/svc";
  EXPECT_FALSE(SendSms("Attivazione", "3331234567", "testo", error));
  EXPECT_EQ(ServerConfig->AvailableSMS, 5);
}

TEST_F(SendSmsTest, TheInternationalEditionNamesItself) {
  SetInternationalEdition(true);
  Use("/accept/9");
  std::string error;
  EXPECT_TRUE(SendSms("Activation", "+447700900123", "text", error));
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("<nomeProgramma>TorvanelleQuaywiseI</nomeProgramma>"),
            std::string::npos);
}

TEST_F(SendSmsTest, ThePublicAddressAsTheServiceSeesIt) {
  Use("/ip/203.0.113.77");
  EXPECT_EQ(GetMyIpAddressAt(stub_->Url("/ip/203.0.113.77")), "203.0.113.77");
  EXPECT_THROW(GetMyIpAddressAt(stub_->Url("/fault/no")), ESoapFault);
  auto requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].soapAction, "\"http://users.test/ws/GetMyIpAddress\"");
}

TEST(UsersServiceSettings, EmptyByDefaultAndTimeLimitsBounded) {
  test::ScopedDataFolder data;
  test::WriteFile(data.File("QuaywiseServer.ini"),
                  "[Misc]\r\nUsersWebServiceTimeout=100000\r\nUsersWebServiceConnectTimeout=-3\r\n"
                  "SmtpPassword=x1\r\nUsersWebServicePassword=x2\r\n");
  TServerConfig config(test::ShopEnvironment(data.DataFolder(), data.DataFolder()));
  TUsersServiceSettings s = TUsersServiceSettings::FromConfig(config);
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.serviceNamespace, "");
  EXPECT_EQ(s.customerCode, "");
  EXPECT_EQ(s.password, "x2");
  EXPECT_EQ(s.timeout, std::chrono::seconds(300));
  EXPECT_EQ(s.connectTimeout, std::chrono::seconds(1));
  EXPECT_EQ(config.SmtpServer, "");
  EXPECT_EQ(config.SmtpAccount, "");
  EXPECT_EQ(config.SmtpPort, 25);
  EXPECT_FALSE(config.SmtpRequireTLS);
  EXPECT_EQ(config.SmtpPassword, "x1");
}

}  // namespace
}  // namespace qw
