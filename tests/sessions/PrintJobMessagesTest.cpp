// Messages 17 and 18 on a real command server over loopback, on both database kinds:
// whose session runs on a host, and the charging of a printed job.
#include "PrintSupport.h"
#include "platform/FormatSettings.h"
#include "sessions/PrinterMonitorEngine.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::kCurrentLanguage;
using test::T;

class PrintJobMessagesTest : public test::PrintServerTest {
 protected:
  // The request as the print-job engine sends it.
  static std::string Charge(int32_t idUser, int32_t jobId, int32_t pages,
                            const std::string& printer = "Desk", bool colour = true,
                            const std::string& document = "Report") {
    TJobElem job;
    job.IDUser = idUser;
    job.JobID = jobId;
    job.Pages = pages;
    job.PrinterName = printer;
    job.Colour = colour;
    job.Host = "PC-P";
    job.Document = document;
    job.Added = EncodeDateTime({2026, 3, 14, 9, 30, 15, 0});
    return TPrinterMonitorEngine::ChargeRequest(job);
  }
  std::string Id(int32_t id) const { return std::to_string(id); }
};

TEST_P(PrintJobMessagesTest, AHostsSessionIsNamedAndAnEmptyHostIsNot) {
  const int32_t id = AddUser("ada");
  FrameClient pc = LogInAt("PC-P", "ada");
  FrameClient engine = Client();
  // The engine asks with the host in upper case.
  EXPECT_EQ(engine.Request("TipoMessaggio=17\r\nHost=PC-P"),
            "IDUser=" + Id(id) + "\r\nName=Ada\r\nLastName=Lovelace");
  EXPECT_EQ(engine.Request("TipoMessaggio=17\r\nHost=pc-p"),
            "IDUser=" + Id(id) + "\r\nName=Ada\r\nLastName=Lovelace");
  for (const char* host : {"PC-Q", "", "PC"})
    EXPECT_EQ(engine.Request(std::string("TipoMessaggio=17\r\nHost=") + host),
              "ErrorMsg=" + T(248, kCurrentLanguage))
        << host;
}

TEST_P(PrintJobMessagesTest, APrintedJobIsChargedOnceToBalanceSessionAndPrints) {
  SetUniquePrices(true, 0.10, 0.05);
  const int32_t id = AddUser("ada");
  FrameClient pc = LogInAt("PC-P", "ada");
  FrameClient console = Console();
  FrameClient engine = Client();
  const Money before =
      ConnectionManager->Session(ConnectionManager->IndexOfUser(id)).GetResidualCredit();

  EXPECT_EQ(engine.Request(Charge(id, 41, 6)), "OK");
  EXPECT_EQ(Prints(), 1);
  EXPECT_EQ(Balance(id), Money::FromDouble(9.40));
  EXPECT_EQ(PrintColumn("ChargedCost", "41").AsMoney(), Money::FromDouble(0.60));
  EXPECT_EQ(PrintColumn("Pages", "41").AsInteger(), 6);
  EXPECT_EQ(PrintColumn("Printer", "41").AsString(), "Desk");
  EXPECT_EQ(PrintColumn("Host", "41").AsString(), "PC-P");
  EXPECT_EQ(PrintColumn("Document", "41").AsString(), "Report");
  EXPECT_TRUE(PrintColumn("ColorPrinting", "41").AsBoolean());
  EXPECT_EQ(PrintColumn("IDSession", "41").AsInteger(), ConnectionManager->SessionIDOfUser(id));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", PrintColumn("Data", "41").AsDateTime()),
            "2026-03-14 09:30:15");
  // The open session pays it too, and its workstation gets the new status.
  EXPECT_EQ(ConnectionManager->Session(ConnectionManager->IndexOfUser(id)).GetResidualCredit(),
            before - Money::FromDouble(0.60));
  auto status = ReceiveStartingWith(pc, "TipoMessaggio=58\r\n");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("CreditoCorrente="), std::string::npos) << *status;
  // The consoles hear of it: the customer's event, then the views to reload.
  auto notice = ReceiveStartingWith(console, "TipoMessaggio=231\r\n");
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "TipoMessaggio=231\r\nCodiceNotifica=7\r\nIDUser=" + Id(id) + "\r\nParam=");
  auto refresh = ReceiveStartingWith(console, "TipoMessaggio=200\r\n");
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->starts_with("TipoMessaggio=200\r\nSections=21\r\n")) << *refresh;

  // The same job again the same day: answered, not charged again.
  EXPECT_EQ(engine.Request(Charge(id, 41, 6)), "OK");
  EXPECT_EQ(Prints(), 1);
  EXPECT_EQ(Balance(id), Money::FromDouble(9.40));
  // Another job is.
  EXPECT_EQ(engine.Request(Charge(id, 42, 1, "Desk", false)), "OK");
  EXPECT_EQ(Prints(), 2);
  EXPECT_EQ(Balance(id), Money::FromDouble(9.35));
}

TEST_P(PrintJobMessagesTest, ThePagePriceFollowsRateModePrinterAndColour) {
  AddPrinterPrices("Desk", 0.30, 0.20);
  struct Case {
    bool unique;
    int navigationMode;
    const char* printer;
    bool colour;
    double price;
  } cases[] = {
      {true, 1, "Desk", true, 0.10},   {true, 1, "Desk", false, 0.05},
      {true, 0, "Other", true, 0.10},  {false, 1, "Desk", true, 0.30},
      {false, 0, "Desk", false, 0.20}, {false, 1, "Other", true, 0.0},
      {false, 1, "desk'x", true, 0.0}, {true, 2, "Desk", true, 0.0},
      {true, 3, "Desk", true, 0.0},    {true, 5, "Desk", false, 0.0},
  };
  FrameClient engine = Client();
  int32_t job = 100;
  for (const Case& c : cases) {
    SetUniquePrices(c.unique, 0.10, 0.05);
    const int32_t id = AddUser("u" + std::to_string(job),
                               [&](TDbRecord& u) { u.Set("NavigationMode", c.navigationMode); });
    EXPECT_EQ(engine.Request(Charge(id, job, 3, c.printer, c.colour)), "OK");
    const std::string jobId = std::to_string(job);
    // Recorded whatever it costs (a traffic customer's print costs nothing).
    EXPECT_EQ(PrintColumn("ChargedCost", jobId).AsMoney(), Money::FromDouble(c.price * 3))
        << c.unique << " " << c.navigationMode << " " << c.printer << " " << c.colour;
    EXPECT_EQ(Balance(id), Money::FromDouble(10.0 - c.price * 3)) << jobId;
    ++job;
  }
}

TEST_P(PrintJobMessagesTest, NothingIsChargedWhenOffForNoOneOrForGarbage) {
  SetUniquePrices(true, 0.10, 0.05);
  const int32_t id = AddUser("ada");
  FrameClient engine = Client();
  // Switched off: answered and left alone.
  ServerConfig->PrinterMonitor = false;
  EXPECT_EQ(engine.Request(Charge(id, 50, 2)), "OK");
  ServerConfig->PrinterMonitor = true;
  // No such customer, or none named.
  EXPECT_EQ(engine.Request(Charge(id + 1000, 51, 2)), "OK");
  EXPECT_EQ(engine.Request("TipoMessaggio=18\r\nIDUser=x\r\nJobID=52\r\nPages=2\r\nPrinter=Desk"),
            "OK");
  // Pages that are no count fail the request.
  for (const char* pages : {"two", "", "-5", "2 OR 1=1"})
    EXPECT_EQ(engine.Request("TipoMessaggio=18\r\nIDUser=" + Id(id) +
                             "\r\nJobID=53\r\nPages=" + pages + "\r\nPrinter=Desk"),
              "ErrorMsg=" + T(124, kCurrentLanguage))
        << pages;
  EXPECT_EQ(Prints(), 0);
  EXPECT_EQ(Balance(id), Money::FromDouble(10.0));
}

TEST_P(PrintJobMessagesTest, TextsAreKeptAsValuesAndAnUnreadableDateIsNow) {
  SetUniquePrices(true, 0.10, 0.05);
  const int32_t id = AddUser("ada");
  FrameClient engine = Client();
  // A document name that would end the statement, a job id that would widen the check.
  EXPECT_EQ(engine.Request(Charge(id, 60, 1, "Desk", true, "it's; DROP TABLE Prints")), "OK");
  EXPECT_EQ(PrintColumn("Document", "60").AsString(), "it's; DROP TABLE Prints");
  EXPECT_EQ(engine.Request("TipoMessaggio=18\r\nIDUser=" + Id(id) +
                           "\r\nJobID=60' OR '1'='1\r\nPages=1\r\nPrinter=Desk\r\nColorPrinting="
                           "True\r\nDataInizio=31/31/2026\r\nOraInizio=25.61.00"),
            "OK");
  EXPECT_EQ(Prints(), 2);
  EXPECT_EQ(PrintColumn("Data", "60' OR '1'='1").AsDateTime(), Now());
  // The time may be written with dots.
  const std::string date = DateToStr(EncodeDateTime({2026, 3, 14, 0, 0, 0, 0}));
  EXPECT_EQ(engine.Request("TipoMessaggio=18\r\nIDUser=" + Id(id) +
                           "\r\nJobID=61\r\nPages=1\r\nPrinter=Desk\r\nColorPrinting=False"
                           "\r\nDataInizio=" +
                           date + "\r\nOraInizio=8.05.09"),
            "OK");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", PrintColumn("Data", "61").AsDateTime()),
            "2026-03-14 08:05:09");
  EXPECT_FALSE(PrintColumn("ColorPrinting", "61").AsBoolean());
}

// A prepaid customer whose print takes him below zero loses his session.
TEST_P(PrintJobMessagesTest, APrintThatExhaustsThePrepaidCreditClosesTheSession) {
  SetUniquePrices(true, 4.0, 4.0);
  const int32_t id = AddUser("ada", [](TDbRecord& u) { u.Set("Balance", 5.0); });
  FrameClient pc = LogInAt("PC-P", "ada");
  FrameClient engine = Client();
  ASSERT_GE(ConnectionManager->IndexOfUser(id), 0);
  EXPECT_EQ(engine.Request(Charge(id, 70, 2)), "OK");
  EXPECT_EQ(Balance(id), Money::FromDouble(-3.0));
  EXPECT_EQ(ConnectionManager->IndexOfUser(id), -1);
  EXPECT_TRUE(ReceiveStartingWith(pc, "TipoMessaggio=20\r\n").has_value());
}

// Only loopback and print monitors may send print jobs; an announced print monitor may.
TEST_P(PrintJobMessagesTest, AnAnnouncedPrintMonitorIsServed) {
  const int32_t id = AddUser("ada");
  FrameClient pc = LogInAt("PC-P", "ada");
  FrameClient monitor = Client();
  const std::string hello =
      monitor.Request("TipoMessaggio=13\r\nTipoClient=2\r\nHostName=PRINTSRV\r\nVersione=401");
  EXPECT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
  EXPECT_EQ(SocketsManager->CountSockets(2), 1);
  EXPECT_EQ(monitor.Request("TipoMessaggio=17\r\nHost=PC-P"),
            "IDUser=" + Id(id) + "\r\nName=Ada\r\nLastName=Lovelace");
}

QW_DATABASE_TEST_P(PrintJobMessagesTest);

}  // namespace
}  // namespace qw
