// The real binary: a start whose database cleaning fails still serves, a configuration
// sent by a console keeps the services it does not switch off, the consoles' status block
// says whether the gateway runs, and a remote router gets no set-up text that names this
// machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/Operatore.h"
#include "platform/UniqueFd.h"
#include "sessions/UDPLogReceiver.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"
#include "support/TestValues.h"
#include "support/WebServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// Whether some socket holds this UDP port on every address (a bind of our own fails).
bool UdpPortTaken(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
}

class StartAndSettingsTest : public test::WebServerFixture {
 protected:
  StartAndSettingsTest() { PrepareInstalledDataFolder(); }

  // The first start makes and seeds the database; this one stops once it listens.
  void MakeDatabase() {
    auto server = Start();
    ASSERT_TRUE(Connect(*server).Valid());
    Stop(*server);
  }
  // Operator 1, who holds every right, with a login the test knows.
  void SetChiefOperator() {
    ExecuteOnDatabase("Update Operators Set Login='chief', Password='" +
                      ScrambleString("chief pass", kDefaultOperatorPasswordKey) +
                      "' Where IDOperator=1");
  }
  test::FrameClient Console(test::ServerProcess& server) {
    test::FrameClient c = Connect(server);
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk");  // announces a console
    hello_ = Ask(c, "TipoMessaggio=13\r\nTipoClient=8\r\nVersione=429\r\nHostName=desk");
    EXPECT_NE(hello_.find("IDManager="), std::string::npos) << hello_;
    EXPECT_EQ(Ask(c, "TipoMessaggio=253\r\nLogin=chief\r\nPassword=chief pass"), "IDOperator=1");
    return c;
  }
  // The reply to the next request, past the consoles' notices.
  static std::string Ask(test::FrameClient& c, const std::string& body) {
    c.Send(body);
    for (;;) {
      auto m = c.Receive(30s);
      if (!m) return "(no reply)";
      if (m->rfind("TipoMessaggio=200", 0) != 0) return *m;
    }
  }

  std::string hello_;  // the last console hello's reply
};

TEST_F(StartAndSettingsTest, AFailedDatabaseCleaningIsLoggedAndTheServerServes) {
  ConfigureWeb("HotspotEnabled=0\r\n");
  MakeDatabase();
  ExecuteOnDatabase(
      "CREATE TRIGGER refuse_cleaning BEFORE UPDATE ON Users "
      "BEGIN SELECT RAISE(ABORT, 'cleaning refused'); END;");
  auto server = Start();
  test::FrameClient pc = Connect(*server);
  ASSERT_TRUE(pc.Valid());
  const std::string reply = pc.Request(
      "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-CLEAN\r\nWINDOWS=FALSE\r\nVersione=450",
      30s);
  EXPECT_NE(reply.find("IDWorkstation="), std::string::npos) << reply << Log();
  EXPECT_NE(Log().find("StartupCleanup error : "), std::string::npos) << Log();
  EXPECT_NE(Log().find("cleaning refused"), std::string::npos) << Log();
  Stop(*server);
}

TEST_F(StartAndSettingsTest, AConfigurationFromAConsoleKeepsTheRouterLogReceiver) {
  ConfigureWeb("RadiusServerEnabled=1\r\n");
  MakeDatabase();
  SetChiefOperator();
  auto server = Start();
  test::FrameClient desk = Console(*server);
  const uint16_t logPort = TestPort(TUDPLogReceiver::kDefaultPort);
  ASSERT_TRUE(test::WaitUntil([&] { return UdpPortTaken(logPort); }, 30s)) << Log();
  // Without a gateway engine the status block says it does not run.
  EXPECT_NE(hello_.find("\r\nHotspotLAN2Started=FALSE"), std::string::npos) << hello_;

  const std::string name = "%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\QuaywiseServer.ini";
  const std::string ini = test::ReadFile(Data("QuaywiseServer.ini"));
  EXPECT_EQ(Ask(desk, "TipoMessaggio=227\r\nFilename=" + name +
                          "\r\nFileKind=1\r\nFileData=" + ini + "\r\n"),
            "UPDATED")
      << Log();
  // The settings were applied before the answer; the receiver was switched off and on
  // with the RADIUS servers, and listens again.
  EXPECT_TRUE(test::WaitUntil([&] { return UdpPortTaken(logPort); }, 10s)) << Log();
  Stop(*server);
}

TEST_F(StartAndSettingsTest, ARemoteRouterGetsNoSetUpTextWithoutThePublicAddress) {
  ConfigureWeb("RadiusServerEnabled=1\r\nRouterScriptURL=https://setup.example.com/wrtcfg.asp\r\n");
  MakeDatabase();
  ExecuteOnDatabase(
      "Insert Into Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
      "Hostname, DeviceType, Enabled, IP3, HostsAllowed) Values (7, 'Beach bar', 'beach-nas', 0, "
      "0, '', 0, 1, 60, 'example.org')");
  auto server = Start();
  ASSERT_TRUE(WaitForWeb()) << Log();
  const Curl page = RunCurl({Url("/setup.htm?idLocation=7")});
  ASSERT_EQ(page.exit, 0) << page.out;
  EXPECT_NE(page.out.find("Beach bar"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("Server=localhost"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("wrtcfg.asp?nasid="), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("set PublicServerAddress"), std::string::npos) << page.out;
  Stop(*server);
}

}  // namespace
}  // namespace qw
