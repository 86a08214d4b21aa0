// The real server on both database kinds, spoken to by every kind of peer: who is served
// which message, and what the consoles' workstation commands do.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/Operatore.h"
#include "platform/DateTime.h"
#include "support/FrameClient.h"
#include "support/ServerOnBothKinds.h"
#include "support/ServerProcess.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

using test::kRefused;

using test::ValueOf;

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
  // A console's hello comes before any operator logged in on it: no passwords either.
  FrameClient console = From("127.0.0.31");
  const std::string consoleReply = console.Request(
      "TipoMessaggio=13\r\nTipoClient=8\r\nVersione=429\r\nHostName=desk9\r\n"
      "MacAddress=00-11-22-33-44-99",
      30s);
  EXPECT_NE(consoleReply.find("IDManager="), std::string::npos) << consoleReply;
  EXPECT_EQ(consoleReply.find("Operatore1."), std::string::npos) << consoleReply;
  EXPECT_NE(consoleReply.find("\r\nOperatoriCount=0\r\n"), std::string::npos) << consoleReply;
  Stop(*server);
}

TEST_P(ConsoleCommandsTest, AccountCommandsBindTheirDatesAndBookTheConsolesOperator) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  AddDeskOperator();
  FrameClient desk = Console("127.0.0.21", 3, true);
  const std::string id = Scalar("Select IDUser From Users Where Login='demo2026'").AsString();
  const std::string users = Scalar("Select Count(*) From Users").AsString();
  auto ask = [&](const std::string& body) {
    desk.Send(body);
    auto reply = NextNot200(desk, 10s);
    return reply ? *reply : std::string("(no reply)");
  };

  // Console text never becomes SQL: dates that are not plain dates are refused.
  for (const std::string& date :
       {std::string("'2027-01-01'; Delete From Users; --"), std::string("20270101' Or '1'='1"),
        std::string("2027-02-30"), std::string("Now()"), std::string("2027-01-01 25:00:00")}) {
    EXPECT_EQ(ask("TipoMessaggio=218\r\nIDUser=" + id + "\r\nFlatEndDate=" + date),
              kRefused + " Source : RequestRinnovoAbbonamento")
        << date;
    EXPECT_EQ(ask("TipoMessaggio=219\r\nIDUser=" + id +
                  "\r\nATraffico=TRUE\r\nNewVal=5\r\n"
                  "FlatStartingDate=" +
                  date + "\r\nFlatEndDate=2027-01-01"),
              kRefused + " Source : RequestModificaAbbonamentoTempoKb")
        << date;
  }
  EXPECT_EQ(Scalar("Select Count(*) From Users").AsString(), users);
  EXPECT_TRUE(Scalar("Select FlatEndDate From Users Where IDUser=" + id).IsNull());

  // A plain date in either server form is stored as that date.
  EXPECT_EQ(ask("TipoMessaggio=218\r\nIDUser=" + id +
                "\r\nFlatStartingDate='20270102 08:00:00'\r\nFlatEndDate=2027-03-04 10:20:30"),
            "OK");
  EXPECT_EQ(DecodeDateTime(Scalar("Select FlatEndDate From Users Where IDUser=" + id).AsDateTime()),
            (CivilDateTime{2027, 3, 4, 10, 20, 30, 0}));
  EXPECT_EQ(
      DecodeDateTime(Scalar("Select FlatStartingDate From Users Where IDUser=" + id).AsDateTime()),
      (CivilDateTime{2027, 1, 2, 8, 0, 0, 0}));

  // The till record is the connection's operator's, whatever the request says.
  EXPECT_EQ(ask("TipoMessaggio=217\r\nIDUser=" + id +
                "\r\nNuovoCredito=5000\r\nValoreDaNotificare=5000\r\nIDOperator=1\r\n"
                "TestoRegistrazione=desk top-up"),
            "OK");
  EXPECT_EQ(Scalar("Select IDOperator From CheckoutOperations Where Description='desk top-up'")
                .AsString(),
            "5")
      << Log();
  EXPECT_EQ(Scalar("Select Balance From Users Where IDUser=" + id).AsMoney(),
            Money::FromCents(5000));

  // A scheduled task runs at once through the scheduler: its run is recorded.
  Connection()->Execute(
      "INSERT INTO ScheduledTasks (TaskType, ScheduleType, Enabled, DataExtraFields) VALUES "
      "(8, 0, 0, 'SessionAgeHours=12')");
  const std::string task = Scalar("Select Max(IDScheduledTask) From ScheduledTasks").AsString();
  auto lastRun = [&] {
    return Scalar("Select LastExecution From ScheduledTasks Where IDScheduledTask=" + task);
  };
  ASSERT_TRUE(lastRun().IsNull());
  EXPECT_EQ(ask("TipoMessaggio=238\r\nIDScheduledTask=" + task), "Ok");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lastRun().IsNull() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lastRun().IsNull()) << Log();
  Stop(*server);
}

TEST_P(ConsoleCommandsTest, FileCommandsStayInTheirFoldersAndCheckConfigurationsFirst) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  AddDeskOperator();
  FrameClient desk = Console("127.0.0.31", 4, true);
  auto ask = [&](const std::string& body) {
    desk.Send(body);
    auto reply = NextNot200(desk, 10s);
    return reply ? *reply : std::string("(no reply)");
  };
  const std::string data = "%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\";
  std::filesystem::create_symlink("/etc/passwd", Data("Data Files/outside"));
  {
    std::ofstream hidden(Data("Data Files/.hidden"));
    hidden << "secret";
  }
  const std::string ini = test::ReadFile(Data("QuaywiseServer.ini"));

  const std::vector<std::string> hostile = {
      "..\\..\\..\\etc\\passwd",
      "/etc/passwd",
      "C:\\Windows\\win.ini",
      "\\\\server\\share\\file.txt",
      data + "Data Files\\..\\..\\..\\etc\\passwd",
      data + "Data Files\\outside",
      data + "Data Files\\.hidden",
      data + "Torvanelle Quaywise Access DB\\TorvanelleQuaywise4.db",
      data + "QuaywiseServer.elf",
      std::string("Data Files\\a") + '\0' + "b",
  };
  for (const std::string& name : hostile) {
    EXPECT_EQ(ask("TipoMessaggio=226\r\nFilename=" + name + "\r\nFileage=0"), "ErrorMsg=NOTFOUND")
        << name;
    EXPECT_EQ(ask("TipoMessaggio=229\r\nFilename=" + name + "\r\nFileage=0"), "ErrorMsg=NOTFOUND")
        << name;
    EXPECT_EQ(ask("TipoMessaggio=227\r\nFilename=" + name + "\r\nFileKind=3\r\nFileData=x\r\n"),
              kRefused + " Source : SendFileToServer")
        << name;
    EXPECT_EQ(ask("TipoMessaggio=249\r\nFileName=" + name), kRefused) << name;
  }
  // An ini only by its own kind; 249 copies no configuration.
  EXPECT_EQ(ask("TipoMessaggio=227\r\nFilename=" + data +
                "QuaywiseServer.ini\r\nFileKind=3\r\nFileData=[Misc]\r\n"),
            kRefused + " Source : SendFileToServer");
  EXPECT_EQ(ask("TipoMessaggio=227\r\nFilename=" + data +
                "CaptivePortal.ini\r\nFileKind=1\r\nFileData=[Misc]\r\n"),
            kRefused + " Source : SendFileToServer");
  EXPECT_EQ(ask("TipoMessaggio=249\r\nFileName=" + data + "QuaywiseServer.ini"), kRefused);
  EXPECT_EQ(test::ReadFile("/etc/passwd").find("FileData"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Data("CaptivePortal.ini")) &&
               test::ReadFile(Data("CaptivePortal.ini")) == "[Misc]");

  // A text that is no configuration changes neither the file nor the running settings.
  EXPECT_EQ(ask("TipoMessaggio=227\r\nFilename=" + data +
                "QuaywiseServer.ini\r\nFileKind=1\r\nFileData=this is no ini\r\n[Misc\r\n"),
            kRefused + " Source : SendFileToServer");
  EXPECT_EQ(test::ReadFile(Data("QuaywiseServer.ini")), ini);

  // A clean one replaces the file (its final CR LF cut) and is read back by 226.
  const std::string fresh = ini + "\r\n[Misc]\r\nDisconnectMinutes=7";
  EXPECT_EQ(ask("TipoMessaggio=227\r\nFilename=" + data +
                "QuaywiseServer.ini\r\nFileKind=1\r\nFileData=" + fresh + "\r\n"),
            "UPDATED");
  EXPECT_EQ(test::ReadFile(Data("QuaywiseServer.ini")), fresh);
  const std::string back =
      ask("TipoMessaggio=226\r\nFilename=" + data + "QuaywiseServer.ini\r\nFileage=0");
  EXPECT_NE(back.find("\r\nFileData=" + fresh + "\r\n"), std::string::npos) << back;
  EXPECT_EQ(ask("TipoMessaggio=226\r\nFilename=" + data +
                "QuaywiseServer.ini\r\nFileage=" + ValueOf(back, "FileAge")),
            "ErrorMsg=NOTMODIFIED");
  // The new setting is in force: the workstations' configuration block says so.
  FrameClient pc = Connect(*server);
  EXPECT_NE(Hello(pc, 1, "PC-INI").find("\r\nDisconnectMinutes=7\r\n"), std::string::npos);
  Stop(*server);
}

TEST_P(ConsoleCommandsTest, OnlyAnOperatorWhoMayConfigureReadsOrWritesTheConfiguration) {
  std::ofstream(Data("QuaywiseServer.ini"), std::ios::binary | std::ios::app)
      << "[Misc]\r\nDisconnectMinutes=5\r\n";
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string key(kDefaultOperatorPasswordKey);
  // A desk clerk's group has no right to configure (101); operator 1 has every right.
  Connection()->Execute(
      "INSERT INTO Operators (IDOperator, Login, Password, Name, LastName, EMail, "
      "IDOperatorsGroup) VALUES (6, 'clerk', '" +
      ScrambleString("clerk pass", key) + "', 'Bo', 'Clerk', '', 2)");
  Connection()->Execute("UPDATE Operators Set Password='" + ScrambleString("boss pass", key) +
                        "' Where IDOperator=1");
  const std::string boss = Scalar("Select Login From Operators Where IDOperator=1").AsString();
  auto console = [&](const char* address, int idManager, const std::string& login,
                     const std::string& password, const std::string& expected) {
    FrameClient c = From(address);
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=" +
           std::to_string(idManager));
    EXPECT_EQ(c.Request("TipoMessaggio=253\r\nLogin=" + login + "\r\nPassword=" + password),
              expected);
    return c;
  };
  auto ask = [&](FrameClient& c, const std::string& body) {
    c.Send(body);
    auto reply = NextNot200(c, 10s);
    return reply ? *reply : std::string("(no reply)");
  };
  FrameClient clerk = console("127.0.0.51", 8, "clerk", "clerk pass", "IDOperator=6");
  FrameClient chief = console("127.0.0.52", 9, boss, "boss pass", "IDOperator=1");
  const std::string data = "%ALLUSERSPROFILE%\\Torvanelle\\Torvanelle Quaywise\\";
  test::WriteFile(Data("Data Files/notes.txt"), "plain");
  const std::string ini = test::ReadFile(Data("QuaywiseServer.ini"));
  const std::string read = "TipoMessaggio=226\r\nFileage=0\r\nFilename=" + data;
  const std::string write = "TipoMessaggio=227\r\nFileKind=1\r\nFilename=" + data +
                            "QuaywiseServer.ini\r\nFileData=" + ini +
                            "\r\n[CommandServer]\r\nOperatorCheckFailures=0\r\n";

  EXPECT_EQ(ask(clerk, read + "QuaywiseServer.ini"), kRefused);
  EXPECT_EQ(ask(clerk, write), kRefused + " Source : SendFileToServer");
  EXPECT_EQ(test::ReadFile(Data("QuaywiseServer.ini")), ini);
  // Other files are the clerk's to read.
  EXPECT_NE(ask(clerk, read + "Data Files\\notes.txt").find("\r\nFileData=plain"),
            std::string::npos);
  // Operator 1 reads and writes the configuration.
  EXPECT_NE(ask(chief, read + "QuaywiseServer.ini").find("\r\nFileData=" + ini), std::string::npos);
  EXPECT_EQ(ask(chief, write), "UPDATED");
  EXPECT_NE(test::ReadFile(Data("QuaywiseServer.ini")).find("OperatorCheckFailures=0"),
            std::string::npos);
  Stop(*server);
  EXPECT_NE(Log().find("Request 227 for QuaywiseServer.ini refused to operator 6: no right to "
                       "configure (101)"),
            std::string::npos)
      << Log();
}

TEST_P(ConsoleCommandsTest, ReopeningTheDatabaseAfterAnImport) {
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  AddDeskOperator();
  FrameClient desk = Console("127.0.0.41", 6, true);
  FrameClient other = Console("127.0.0.42", 7, false);
  const std::string id = Scalar("Select IDUser From Users Where Login='demo2026'").AsString();
  auto ask = [&](const std::string& body) {
    desk.Send(body);
    auto reply = NextNot200(desk, 30s);
    return reply ? *reply : std::string("(no reply)");
  };
  // Without "PostImport": a new connection, and the requests after it are served.
  EXPECT_EQ(ask("TipoMessaggio=243\r\nIDManager=6"), "OK");
  // Every other console is told, even one at its login screen.
  EXPECT_EQ(NextNot200(other, 10s), "Tipomessaggio=241\r\nCloseMsg=");
  EXPECT_EQ(ask("TipoMessaggio=218\r\nIDUser=" + id + "\r\nFlatEndDate=2027-05-06"), "OK");
  EXPECT_FALSE(Scalar("Select FlatEndDate From Users Where IDUser=" + id).IsNull());
  // Closed by a console: the requests that need the database answer their error replies;
  // opened again, they are served.
  const std::string renew = "TipoMessaggio=218\r\nIDUser=" + id + "\r\nFlatEndDate=2027-05-07";
  EXPECT_EQ(ask("TipoMessaggio=251\r\nOpen=FALSE"), "OK");
  EXPECT_EQ(ask(renew), kRefused + " Source : RequestRinnovoAbbonamento");
  EXPECT_EQ(ask("TipoMessaggio=251\r\nOpen=TRUE"), "OK");
  EXPECT_EQ(ask(renew), "OK");
  if (GetParam() != kDbMySql) {
    Stop(*server);
    return;
  }
  // After an import into a server database the program ends to be started again.
  EXPECT_EQ(ask("TipoMessaggio=243\r\nIDManager=6\r\nPostImport=TRUE"), "OK");
  auto status = server->WaitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "the server did not end";
  EXPECT_EQ(test::ServerProcess::ExitCode(*status), 75) << Log();
  // The unit asks the service manager to start it again on that status.
  EXPECT_NE(test::ReadFile(test::SourceDir() + "/data/QuaywiseServerService.service.in")
                .find("\nRestartForceExitStatus=75\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleCommandsTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const auto& info) {
                           return info.param == kDbMySql ? std::string("MariaDB")
                                                         : std::string("Embedded");
                         });

}  // namespace
}  // namespace qw
