// The workstation messages on a command server on loopback, with the real handlers and a
// database of both kinds: hello, alive, offline, kiosk login and what a logout writes.
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "LoginSupport.h"
#include "platform/EventLoop.h"
#include "platform/NetworkInfo.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/FrameClient.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::kCurrentLanguage;
using test::T;

class WorkstationMessagesTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterWorkstationSessionMessages(*server);
    InstallSessionHolderCheck(server->Gate());
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    SocketsManager.Reset();
    LoginTest::TearDown();
  }

  FrameClient Client() { return FrameClient::Connect(SocketsManager->Port()); }
  static std::string HelloBody(const std::string& host, const std::string& version = "450",
                               bool windows = false) {
    return "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
           "\r\nWINDOWS=" + (windows ? "TRUE" : "FALSE") + "\r\nVersione=" + version +
           "\r\nPOSTLOGIN=FALSE";
  }
  TDbValue Column(int64_t idWorkstation, const std::string& column) {
    return Scalar("Select " + column +
                  " From Workstations Where IDWorkstation=" + std::to_string(idWorkstation));
  }

  EventLoop loop_;
  std::thread thread_;
};

TEST_P(WorkstationMessagesTest, TheHelloOfAnUnknownComputerAddsItsRow) {
  FrameClient c = Client();
  std::string reply = c.Request(HelloBody("SHOP (PC-NEW)"));
  const std::string id = TEnStringList(reply).Values("IDWorkstation");
  ASSERT_FALSE(id.empty()) << reply;
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "IDWorkstation=" + id);
  EXPECT_NE(reply.find("\r\nKIOSK=FALSE\r\nINFOFLAGS=1"), std::string::npos) << reply;
  EXPECT_EQ(Scalar("Select ComputerName From Workstations Where IDWorkstation=" + id).AsString(),
            "PC-NEW");
  EXPECT_EQ(Column(std::stoi(id), "InfoFlags").AsInteger(), kFlagOnline);
  EXPECT_FALSE(Column(std::stoi(id), "LastIamAliveSent").IsNull());
}

// A console's hello gets this server's adapters, one block of lines each.
TEST_P(WorkstationMessagesTest, AConsoleHelloListsTheServersAdapters) {
  FrameClient c = Client();
  const std::string reply = c.Request(
      "TipoMessaggio=13\r\nTipoClient=8\r\nVersione=429\r\nHostName=desk\r\nMacAddress=00-11-22-33-"
      "44-55");
  TEnStringList values(reply);
  EXPECT_FALSE(values.Values("IDManager").empty()) << reply;
  const std::vector<TAdapterFacts> adapters = ListAdapters();
  ASSERT_EQ(values.Values("NICCount"), std::to_string(adapters.size())) << reply;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(values.Values("NIC.StrIP." + n), adapters[i].ip) << reply;
    EXPECT_EQ(values.Values("NIC.StrMac." + n), adapters[i].mac) << reply;
    EXPECT_EQ(values.Values("NIC.Subnet." + n), adapters[i].mask) << reply;
    EXPECT_EQ(values.Values("NIC.Gateway." + n), adapters[i].gateway) << reply;
    EXPECT_EQ(values.Values("NIC.Description." + n), adapters[i].description) << reply;
  }
  EXPECT_EQ(values.Values("ServerMainLocalIP"), FirstAdapterIP(adapters)) << reply;
}

TEST_P(WorkstationMessagesTest, AHelloThatIsRefusedBindsButLeavesTheRowAlone) {
  const int32_t maintenance = AddWorkstation("PC-M", kWorkstationPC, kFlagMaintenance);
  const int32_t old = AddWorkstation("PC-OLD", kWorkstationPC, 0);
  FrameClient m = Client(), o = Client(), third = Client();
  EXPECT_EQ(m.Request(HelloBody("PC-M")), "ErrorMsg=" + T(310, kCurrentLanguage));
  // "1000" sorts below "403": a Windows client that old is refused.
  EXPECT_EQ(o.Request(HelloBody("PC-OLD", "1000", true)),
            "ErrorMsg=" + T(211, kCurrentLanguage) + "\r\nMinVersionRequired=403");
  EXPECT_EQ(Column(maintenance, "InfoFlags").AsInteger(), kFlagMaintenance);
  EXPECT_TRUE(Column(maintenance, "LastIamAliveSent").IsNull());
  EXPECT_EQ(Column(old, "InfoFlags").AsInteger(), 0);
  // Both connections are bound all the same.
  EXPECT_EQ(third.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-M"), "OK");
  EXPECT_EQ(third.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-OLD"), "OK");
}

// Hellos cannot fill the tables: a name of 64 characters at most, and a few new rows a
// minute from one address; known names are always answered.
TEST_P(WorkstationMessagesTest, HellosOfNewNamesAreBoundedInLengthAndNumber) {
  const std::string refused = "ErrorMsg=Error in command executing !";
  auto rows = [&] { return Scalar("Select Count(*) From Workstations").AsInteger(); };
  const int64_t before = rows();
  FrameClient c = Client();
  const std::string longest(kMaxClientHostName, 'L');
  const struct {
    std::string body;
    bool added;
  } cases[] = {
      {HelloBody(longest), true},
      {HelloBody("SHOP (" + longest + "X)"), false},  // 65 characters between the brackets
      {HelloBody(std::string(70000, 'N')), false},
      {"TipoMessaggio=13\r\nTipoClient=8\r\nHostName=desk\r\nVersione=429\r\nMacAddress=" +
           std::string(kMaxClientHostName + 1, 'A'),
       false},
      {HelloBody("PC-B1"), true},
      {HelloBody("PC-B2"), true},
      {HelloBody("PC-B3"), true},  // the fourth new row of this address in this minute
      {HelloBody("PC-B4"), false},
      {"TipoMessaggio=13\r\nTipoClient=8\r\nHostName=desk\r\nVersione=429\r\nMacAddress=AA",
       false},  // a new console's row counts too
  };
  int64_t expected = before;
  for (const auto& k : cases) {
    const std::string reply = c.Request(k.body);
    if (k.added) {
      ++expected;
      EXPECT_EQ(reply.rfind("IDWorkstation=", 0), 0u) << k.body.substr(0, 80) << "\n" << reply;
    } else {
      EXPECT_EQ(reply, refused) << k.body.substr(0, 80);
    }
    EXPECT_EQ(rows(), expected) << k.body.substr(0, 80);
  }
  EXPECT_EQ(Scalar("Select Count(*) From Workstations Where ComputerName=" +
                   Db().Dialect().QuotedStr(longest))
                .AsInteger(),
            1);
  // A known computer is answered; another address has its own count.
  EXPECT_EQ(c.Request(HelloBody("PC-B1")).rfind("IDWorkstation=", 0), 0u);
  FrameClient other = FrameClient::ConnectFrom(SocketsManager->Port(), "127.0.0.2");
  EXPECT_EQ(other.Request(HelloBody("PC-C1")).rfind("IDWorkstation=", 0), 0u);
  // A refused hello recorded nothing on its connection.
  FrameClient refusedOne = Client();
  EXPECT_EQ(refusedOne.Request(HelloBody("PC-B5")), refused);
  EXPECT_EQ(SocketsManager->CountSockets(kClientWorkstation), 2);
}

TEST_P(WorkstationMessagesTest, TheLastHelloHoldsTheWorkstationAndOfflineClearsTheOnlineBit) {
  const int32_t id = AddWorkstation("PC-7", kWorkstationPC, 0);
  FrameClient first = Client(), second = Client(), third = Client();
  first.Request(HelloBody("PC-7"));
  second.Request(HelloBody("PC-7"));
  EXPECT_EQ(SocketsManager->FindWorkstationSocket(id) != 0, true);
  EXPECT_EQ(third.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-7"), "OK");
  second.Close();
  ASSERT_TRUE(third.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-7").size());
  // Once the holder's connection is gone (the first lost its binding to the second).
  for (int i = 0; i < 100 && SocketsManager->FindWorkstationSocket(id) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(third.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-7"),
            "Main socket disconnected");
  EXPECT_EQ(Column(id, "InfoFlags").AsInteger(), kFlagOnline);
  first.Send("TipoMessaggio=59\r\nHostName=PC-7");
  // One connection's messages are handled in order: this reply comes after the 59.
  first.Request("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-7");
  EXPECT_EQ(Column(id, "InfoFlags").AsInteger(), 0);
  // An unknown computer's alive check gets no reply.
  third.Send("TipoMessaggio=47\r\nTipoClient=1\r\nHostName=PC-NONE");
  EXPECT_FALSE(third.Receive(300ms).has_value());
}

TEST_P(WorkstationMessagesTest, AKioskPcLogsInATemporaryUserOfItsOwn) {
  TDbRecord w;
  w.Set("ComputerName", "KIOSK-1");
  w.Set("IDWorkstationType", kWorkstationKiosk);
  w.Set("ConncectionType", 0);
  w.Set("InfoFlags", 0);
  w.Set("IDKioskGroup", group_);
  w.Set("IP", "127.0.0.1");
  Db().InsertRecord("Workstations", w);
  // A kiosk whose address is another computer's.
  w.Set("ComputerName", "KIOSK-2");
  w.Set("IP", "10.9.9.9");
  Db().InsertRecord("Workstations", w);
  FrameClient k = Client();
  EXPECT_NE(k.Request(HelloBody("KIOSK-1")).find("KIOSK=TRUE"), std::string::npos);
  std::string reply =
      k.Request("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=KIOSK-1\r\nIP=10.0.0.30\r\nIDUser=");
  ASSERT_NE(reply.find("IDSession="), std::string::npos) << reply;
  const std::string id = TEnStringList(reply).Values("IDUser");
  EXPECT_EQ(Scalar("Select UserType From Users Where IDUser=" + id).AsInteger(), 3);
  EXPECT_EQ(Scalar("Select LastName From Users Where IDUser=" + id).AsString(), "Kiosk User");
  EXPECT_EQ(TEnStringList(reply).Values("NavigationMode"), "5");

  // A PC that names itself as the kiosk gets no temporary user: it speaks for its own row.
  AddWorkstation("PC-X");
  FrameClient pc = Client();
  pc.Request(HelloBody("PC-X"));
  std::string other =
      pc.Request("TipoMessaggio=10\r\nTipoClient=1\r\nHostName=KIOSK-1\r\nIP=10.0.0.31\r\nIDUser=");
  EXPECT_EQ(other.find("IDSession="), std::string::npos) << other;
  // A connection that says it is a kiosk from somewhere else gets none either.
  FrameClient impostor = Client();
  impostor.Request(HelloBody("KIOSK-2"));
  std::string third = impostor.Request(
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=KIOSK-2\r\nIP=10.9.9.9\r\nIDUser=");
  EXPECT_EQ(third.find("IDSession="), std::string::npos) << third;
  EXPECT_EQ(Scalar("Select Count(*) From Users Where UserType=3").AsInteger(), 1);
}

TEST_P(WorkstationMessagesTest, ALogoutWritesOnlyWhatItCarriesAndAsValues) {
  const int32_t id = AddUser("ada");
  AddWorkstation("PC-1");
  Db().ExecSQL(
      "Insert into UserRegistryKeysValues (IDUser, IDUserRegistryKey, KeyDataValue) "
      "Values (" +
      std::to_string(id) + ", 4, 'old')");
  FrameClient c = Client();
  c.Request(HelloBody("PC-1"));
  const std::string login = "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=PC-1\r\nIP=10.0.0.9" +
                            std::string("\r\nLogin=ada\r\nPassword=") +
                            ComputePasswordMD5("secret");
  ASSERT_NE(c.Request(login).find("IDSession="), std::string::npos);
  // Neither key: no change of the Users row; values that are no numbers change nothing.
  std::string reply = c.Request("TipoMessaggio=11\r\nIDUser=" + std::to_string(id) +
                                "\r\nClearChoiceDriveUser=1 OR 1=1\r\nChiaviAggiornateCount=2"
                                "\r\nChiaveAggiornata1.IDUserRegistryKey=4 OR 1=1"
                                "\r\nChiaveAggiornata1.KeyDataValue=x"
                                "\r\nChiaveAggiornata2.IDUserRegistryKey=4"
                                "\r\nChiaveAggiornata2.KeyDataValue=it's new");
  EXPECT_TRUE(reply.starts_with("PostLogoutInfo=")) << reply;
  EXPECT_EQ(Scalar("Select ClearChoiceDriveUser From Users Where IDUser=" + std::to_string(id))
                .AsInteger(),
            0);
  EXPECT_EQ(Scalar("Select KeyDataValue From UserRegistryKeysValues").AsString(), "it's new");
  // Both keys in one statement, after the next session.
  ASSERT_NE(c.Request(login).find("IDSession="), std::string::npos);
  c.Request("TipoMessaggio=11\r\nIDUser=" + std::to_string(id) +
            "\r\nClearChoiceDriveUser=2\r\nTermsOfUseAccepted=true");
  EXPECT_EQ(Scalar("Select ClearChoiceDriveUser From Users Where IDUser=" + std::to_string(id))
                .AsInteger(),
            2);
  EXPECT_TRUE(Scalar("Select TermsOfUseAccepted From Users Where IDUser=" + std::to_string(id))
                  .AsBoolean());
}

QW_DATABASE_TEST_P(WorkstationMessagesTest);

}  // namespace
}  // namespace qw
