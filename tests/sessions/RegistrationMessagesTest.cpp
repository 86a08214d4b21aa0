// The registration and recharge-code requests of the workstations on a command server on
// loopback, with a stub of the users web service: the server answers others while an SMS
// waits for the service, and a recharge code credits the account and the session once.
#include <fstream>
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "LoginSupport.h"
#include "platform/EventLoop.h"
#include "sessions/RegistrationMessages.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/FrameClient.h"
#include "support/OutsidePeers.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::kCurrentLanguage;
using test::T;

class RegistrationMessagesTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing = test::PeersMissing(false);
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary | std::ios::app);
    static const char* codes[] = {"ita", "eng", "fre", "spa", "ger", "por"};
    for (int id : {1058, 1071, 1074, 1075})
      for (int l = 0; l <= kHighestLanguage; ++l)
        f << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
    f.close();
    ASSERT_TRUE(LoadLanguage(kCurrentLanguage));
    stub_ = std::make_unique<test::WebServiceStub>(dir_);
    ASSERT_TRUE(stub_->Started()) << stub_->Log();
    TServerConfig& c = *ServerConfig;
    c.UsersWebServiceNamespace = "http://users.test/ws/";
    c.UsersWebServiceCustomerCode = "C-0042";
    c.AvailableSMS = 50;
    c.IDGroup = group_;
    c.IDWeeklyRatePlan = plan_;
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterWorkstationSessionMessages(*server);
    RegisterRegistrationMessages(*server);
    InstallSessionHolderCheck(server->Gate());
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    if (ConnectionManager.Exists()) ConnectionManager->PeerJobs().WaitIdle(20000);
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    SocketsManager.Reset();
    LoginTest::TearDown();
  }

  FrameClient Workstation(const std::string& host) {
    FrameClient c = FrameClient::Connect(SocketsManager->Port());
    const std::string reply = c.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
                                        "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE");
    EXPECT_NE(reply.find("IDWorkstation="), std::string::npos) << reply;
    return c;
  }

  // The customer's session at the workstation that announced itself as host.
  void LogIn(const std::string& login, const std::string& host) {
    const int32_t ws = static_cast<int32_t>(
        Scalar("Select IDWorkstation From Workstations Where ComputerName='" + host + "'")
            .AsInteger());
    TLoginRequest r = AtWorkstation(login, ws);
    std::string reply;
    ASSERT_GE(Login(r, reply), 0) << reply;
  }

  EventLoop loop_;
  std::thread thread_;
  test::TempDir dir_;
  std::unique_ptr<test::WebServiceStub> stub_;
};

TEST_P(RegistrationMessagesTest, AnSmsWaitingForTheServiceStopsNobody) {
  ServerConfig->UsersWebServiceURL = stub_->Url("/hold/2");
  FrameClient a = Workstation("PC-A");
  const auto sent = std::chrono::steady_clock::now();
  a.Send("TipoMessaggio=24\r\nTipoClient=1\r\nMobilePhone=3339990000\r\nName=Ada");
  // While the service holds its answer (2 s), another workstation's hello is answered.
  FrameClient b = Workstation("PC-B");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  const auto reply = a.Receive(15s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1900ms);
  EXPECT_EQ(*reply, "OK");
  EXPECT_EQ(Scalar("Select Count(*) From Users Where Login='3339990000'").AsInteger(), 1);
  // The same number again is refused at once, without an SMS.
  EXPECT_EQ(b.Request("TipoMessaggio=24\r\nTipoClient=1\r\nMobilePhone=3339990000"),
            "ErrorMsg=" + T(1075, kCurrentLanguage));
  EXPECT_EQ(stub_->Requests().size(), 1u);
}

TEST_P(RegistrationMessagesTest, ARechargeCodeCreditsAccountAndSessionOnce) {
  const int32_t id = AddUser("ada");
  TDbRecord code;
  code.Set("Code", "CARD7");
  code.Set("Amount", 5.0);
  SetFieldBool(code, "Sold", true);
  Insert("PrepaidRecharges", code);
  FrameClient a = Workstation("PC-A");
  ASSERT_NO_FATAL_FAILURE(LogIn("ada", "PC-A"));
  const std::string body =
      "TipoMessaggio=25\r\nTipoClient=1\r\nIDUser=" + std::to_string(id) + "\r\nCodiceRicarica=";
  const std::string reply = a.Request(body + "CARD7");
  EXPECT_NE(reply.find("\r\nAmount=5"), std::string::npos) << reply;
  EXPECT_EQ(Balance(id), Money::FromCents(1500));
  {
    ServerLockGuard lock(ServerLock());
    const int i = ConnectionManager->IndexOfUser(id);
    ASSERT_GE(i, 0);
    EXPECT_EQ(ConnectionManager->Session(i).Balance, Money::FromCents(1500));
  }
  EXPECT_EQ(a.Request(body + "CARD7"), "ErrorMsg=" + T(1071, kCurrentLanguage));
  EXPECT_EQ(a.Request(body + "NOSUCH"), "ErrorMsg=" + T(1058, kCurrentLanguage));
  EXPECT_EQ(Balance(id), Money::FromCents(1500));
}

// An SMS for the customer keeps its line breaks ("##13##") and is booked on his account.
TEST_P(RegistrationMessagesTest, ACustomerSmsKeepsItsLineBreaksAndIsBooked) {
  ServerConfig->UsersWebServiceURL = stub_->Url("/accept/40");
  const int32_t id = AddUser("ada");
  FrameClient a = Workstation("PC-A");
  ASSERT_NO_FATAL_FAILURE(LogIn("ada", "PC-A"));
  const std::string reply =
      a.Request("TipoMessaggio=26\r\nTipoClient=1\r\nIDUser=" + std::to_string(id) +
                "\r\nMobilePhone=+39 333 1112222\r\nMittente=Shop\r\nTesto=one##13##two");
  EXPECT_EQ(reply.find("ErrorMsg"), std::string::npos) << reply;
  const auto sent = stub_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find("##13##"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("<testo>one&#13;two</testo>"), std::string::npos) << sent[0].body;
  EXPECT_EQ(Scalar("Select Count(*) From Calls Where IDUser=" + std::to_string(id) +
                   " And SMS=1 And TelephoneNumber='3331112222'")
                .AsInteger(),
            1);
}

QW_DATABASE_TEST_P(RegistrationMessagesTest);

}  // namespace
}  // namespace qw
