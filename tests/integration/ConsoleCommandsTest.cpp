// The real server on both database kinds, spoken to by every kind of peer: who is served
// which message, and what the consoles' workstation commands do.
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Operatore.h"
#include "support/FrameClient.h"
#include "support/ServerOnBothKinds.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

const std::string kRefused = "ErrorMsg=Error in command executing !";

std::string ValueOf(const std::string& reply, const std::string& name) {
  return TEnStringList(reply).Values(name);
}

class ConsoleCommandsTest : public test::ServerOnBothKindsTest {
 protected:
  ConsoleCommandsTest() : ServerOnBothKindsTest("qwconsole_") {}

  // Each peer from an address of its own, so that the log's lines per address tell them
  // apart.
  FrameClient From(const char* address) {
    return FrameClient::Connect(CommandPort(), "127.0.0.1", address);
  }
  void AddDeskOperator() {
    Connection()->Execute(
        "INSERT INTO Operators (IDOperator, Login, Password, Name, LastName, EMail, "
        "IDOperatorsGroup) VALUES (5, 'desk', '" +
        ScrambleString("s3cret pass", kDefaultOperatorPasswordKey) + "', 'Ada', 'Desk', '', 1)");
  }
  FrameClient Console(const char* address, int idManager, bool withOperator) {
    FrameClient c = From(address);
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk" + std::to_string(idManager) +
           "\r\nIDManager=" + std::to_string(idManager));
    if (withOperator) {
      EXPECT_EQ(c.Request("TipoMessaggio=253\r\nLogin=desk\r\nPassword=s3cret pass"),
                "IDOperator=5");
    }
    return c;
  }
  // A print monitor (kind 2) speaks the one version 401.
  std::string Hello(FrameClient& c, int kind, const std::string& host) {
    const std::string version = kind == 2 ? "401" : "450";
    return c.Request("TipoMessaggio=13\r\nTipoClient=" + std::to_string(kind) + "\r\nHostName=" +
                         host + "\r\nWINDOWS=FALSE\r\nVersione=" + version + "\r\nPOSTLOGIN=TRUE",
                     30s);
  }
  // Skips the notices a console gets between requests.
  static std::optional<std::string> NextNot200(FrameClient& c, std::chrono::milliseconds wait) {
    for (;;) {
      auto m = c.Receive(wait);
      if (!m || m->rfind("TipoMessaggio=200", 0) != 0) return m;
    }
  }
  // The log says why number was refused to the peer at address.
  ::testing::AssertionResult RefusedInLog(int number, const std::string& address,
                                          const std::string& reason) {
    const std::string log = Log();
    const std::string head = "Request " + std::to_string(number) + " refused from " + address;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find("(" + reason + ")") != std::string::npos) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"" << head << " ... (" << reason << ")\" in\n"
                                         << log;
  }
};

TEST_P(ConsoleCommandsTest, EachPeerIsServedOnlyWhatItMaySend) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  AddDeskOperator();
  FrameClient stranger = From("127.0.0.11");
  FrameClient pc = From("127.0.0.12");
  const std::string helloReply = Hello(pc, 1, "PC-GATE");
  const std::string idWorkstation = ValueOf(helloReply, "IDWorkstation");
  ASSERT_FALSE(idWorkstation.empty()) << helloReply;
  FrameClient bare = Console("127.0.0.13", 1, false);
  FrameClient desk = Console("127.0.0.14", 2, true);

  // A workstation request: only from a workstation.
  const std::string catalogue = "TipoMessaggio=14";
  EXPECT_EQ(stranger.Request(catalogue), kRefused);
  EXPECT_EQ(bare.Request(catalogue), kRefused);
  EXPECT_EQ(NextNot200(desk, 0ms), std::nullopt);
  desk.Send(catalogue);
  EXPECT_EQ(NextNot200(desk, 5s), kRefused);
  EXPECT_EQ(pc.Request(catalogue).rfind("ProductCategories=", 0), 0u);
  EXPECT_TRUE(RefusedInLog(14, "127.0.0.11", "not a workstation connection"));
  EXPECT_TRUE(RefusedInLog(14, "127.0.0.13", "not a workstation connection"));
  EXPECT_TRUE(RefusedInLog(14, "127.0.0.14", "not a workstation connection"));

  // A console command: only from a console with an operator.
  const std::string wake = "TipoMessaggio=240\r\nIDWorkstation=999999";
  const std::string wakeRefused = kRefused + " Source : RequestWakeOnLAN";
  EXPECT_EQ(stranger.Request(wake), wakeRefused);
  EXPECT_EQ(pc.Request(wake), wakeRefused);
  EXPECT_EQ(bare.Request(wake), wakeRefused);
  desk.Send(wake);
  EXPECT_EQ(NextNot200(desk, 5s), "Ok");
  EXPECT_TRUE(RefusedInLog(240, "127.0.0.11", "not a console connection"));
  EXPECT_TRUE(RefusedInLog(240, "127.0.0.12", "not a console connection"));
  EXPECT_TRUE(RefusedInLog(240, "127.0.0.13", "no operator logged in on this connection"));

  // A relay: a console with an operator reaches the PC it names, marked as not from a
  // console; a PC's relay reaches the consoles whatever it says; the others are refused.
  desk.Send("TipoMessaggio=28\r\nFromManager=TRUE\r\nIDWorkstation=" + idWorkstation +
            "\r\nText=hello pc");
  auto atPc = pc.Receive();
  ASSERT_TRUE(atPc);
  EXPECT_EQ(ValueOf(*atPc, "Text"), "hello pc");
  EXPECT_EQ(ValueOf(*atPc, "FromManager"), "FALSE");
  pc.Send("TipoMessaggio=28\r\nFromManager=TRUE\r\nIDWorkstation=" + idWorkstation +
          "\r\nText=hello desk");
  auto atDesk = NextNot200(desk, 5s);
  ASSERT_TRUE(atDesk);
  EXPECT_EQ(ValueOf(*atDesk, "Text"), "hello desk");
  EXPECT_EQ(pc.Receive(300ms), std::nullopt) << "a PC's relay came back to a PC";
  const std::string forged =
      "TipoMessaggio=28\r\nFromManager=TRUE\r\nIDWorkstation=" + idWorkstation + "\r\nText=forged";
  EXPECT_EQ(stranger.Request(forged), kRefused);
  EXPECT_EQ(bare.Request(forged), kRefused);
  EXPECT_EQ(pc.Receive(300ms), std::nullopt) << "a forged relay reached the PC";
  EXPECT_TRUE(
      RefusedInLog(28, "127.0.0.11", "neither a workstation nor a console with an operator"));
  EXPECT_TRUE(RefusedInLog(28, "127.0.0.13", "no operator logged in on this connection"));

  // A request naming a customer: only from the PC that holds his session (he has none).
  EXPECT_EQ(pc.Request("TipoMessaggio=48\r\nIDUser=1\r\nURL=http://example.test/"), kRefused);
  EXPECT_TRUE(RefusedInLog(48, "127.0.0.12", "the customer's session is not on this workstation"));
  EXPECT_EQ(pc.Request("TipoMessaggio=16\r\nIDUser=1\r\nProducts=0"), kRefused);
  EXPECT_TRUE(RefusedInLog(16, "127.0.0.12", "the customer's session is not on this workstation"));
  Stop(*server);
}

TEST_P(ConsoleCommandsTest, OnlyWorkstationsGetTheOperatorLinesOfTheConfigurationBlock) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  FrameClient pc = Connect(*server);
  const std::string workstation = Hello(pc, 1, "PC-CONF");
  EXPECT_NE(workstation.find("\r\nLogUrl="), std::string::npos) << workstation;
  EXPECT_NE(workstation.find("\r\nAppCount="), std::string::npos) << workstation;
  EXPECT_NE(workstation.find("\r\nMenuCount="), std::string::npos) << workstation;
  EXPECT_NE(workstation.find("\r\nOperatore1.Password="), std::string::npos) << workstation;
  EXPECT_EQ(workstation.find("OperatoriCount=0"), std::string::npos) << workstation;
  EXPECT_EQ(workstation.find("not available yet"), std::string::npos);
  for (int kind : {2, 4}) {
    FrameClient other = Connect(*server);
    const std::string reply = Hello(other, kind, "HOST-" + std::to_string(kind));
    EXPECT_NE(reply.find("\r\nLogUrl="), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nAppCount="), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Operatore1."), std::string::npos) << kind << ": " << reply;
    EXPECT_TRUE(reply.ends_with("OperatoriCount=0\r\n")) << kind << ": " << reply;
  }
  Stop(*server);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleCommandsTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const auto& info) {
                           return info.param == kDbMySql ? std::string("MariaDB")
                                                         : std::string("Embedded");
                         });

}  // namespace
}  // namespace qw
