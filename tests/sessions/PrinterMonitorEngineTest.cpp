// The print-job engine over a spooler in memory, speaking to a command server on loopback
// that records the requests 17 and 18 and answers as the test says.
#include "sessions/PrinterMonitorEngine.h"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "sessions/SocketsManager.h"
#include "support/DataFolder.h"
#include "support/FakePrintSpooler.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FakePrintSpooler;

TEST(PrinterMonitorEngineTest, TheJobsHostIsTheWorkstationsName) {
  struct Case {
    const char* machine;
    const char* host;
  } cases[] = {
      {"localhost", "LOCALHOST"},
      {"\\\\pc-01", "PC-01"},
      {"Shop printer (pc-02)", "PC-02"},
      {" (\\\\pc-03) ", "PC-03"},
      {"pc-04.shop.lan", "PC-04"},
      {"127.0.0.1", "LOCALHOST"},  // the reverse look-up's name
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TPrinterMonitorEngine::JobHost(c.machine), c.host) << c.machine;
}

TEST(PrinterMonitorEngineTest, TheRequestsKeepEveryValueOnItsLine) {
  EXPECT_EQ(TPrinterMonitorEngine::WhoIsOnHostRequest("PC\r\nIDUser=1"),
            "TipoMessaggio=17\r\nHost=PCIDUser=1");
  TJobElem job;
  job.IDUser = 7;
  job.JobID = 12;
  job.Pages = 6;
  job.PrinterName = "Desk\n";
  job.Host = "PC-01";
  job.Colour = true;
  job.Document = "x\r\nPages=0";
  job.Added = EncodeDateTime({2026, 3, 14, 9, 5, 7, 0});
  const TFormatSettings saved = FormatSettings();
  SetFormatSettings(TFormatSettings{});  // M/d/yyyy and h:mm:ss
  const std::string request = TPrinterMonitorEngine::ChargeRequest(job);
  SetFormatSettings(saved);
  EXPECT_EQ(request,
            "TipoMessaggio=18\r\nIDUser=7\r\nJobID=12\r\nPages=6\r\nPrinter=Desk\r\n"
            "ColorPrinting=True\r\nHost=PC-01\r\nDocument=xPages=0\r\nDataInizio=3/14/2026\r\n"
            "OraInizio=9:05:07\r\n");
}

class PrinterMonitorEngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary);
    f << "test texts\r\n[components]\r\n[sourcestrings]\r\n123.eng=Nobody\r\n123.ita=Nessuno\r\n";
    f.close();
    ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
    server_ = std::make_unique<TSocketsManager>(serverLoop_, 0, "127.0.0.1");
    server_->RegisterHandler(17, [this](TMessageContext& ctx) {
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(ctx.Body);
        reply = whoReply_;
      }
      std::this_thread::sleep_for(whoDelay_);
      ctx.SendReply(reply);
    });
    server_->RegisterHandler(18, [this](TMessageContext& ctx) {
      std::lock_guard lock(mutex_);
      charged_.push_back(ctx.Body);
      ctx.SendReply(chargeReply_);
    });
    server_->Open();
    ASSERT_TRUE(server_->Active());
    serverThread_ = std::thread([this] { serverLoop_.Run(); });
    spooler_ = std::make_shared<FakePrintSpooler>(std::vector<TSpoolerPrinter>{
        {"Desk", "ipp://printer/ipp/print", "localhost:631", false, "color"}});
  }
  void TearDown() override {
    engine_.reset();
    serverLoop_.Stop();
    serverThread_.join();
    server_.reset();
  }

  void Start(bool watchHere = true, std::string host = "127.0.0.1") {
    TPrinterMonitorEngine::TOptions o;
    o.Spooler = spooler_;
    o.Port = [port = server_->Port()] { return port; };
    o.PollInterval = 10ms;
    o.SpoolerRetryInterval = 50ms;
    engine_ = std::make_unique<TPrinterMonitorEngine>(watchHere, std::move(host), o);
  }
  static TSpoolerJobEvent Event(int32_t job, int32_t state, bool created, int32_t pages = 0,
                                const std::string& name = "Report") {
    TSpoolerJobEvent e;
    e.JobID = job;
    e.State = state;
    e.Created = created;
    e.OriginatingHost = "localhost";
    e.Name = name;
    e.ImpressionsCompleted = pages;
    return e;
  }
  // Created, then printed with that many pages.
  void PrintJob(int32_t job, int32_t pages, const std::string& name = "Report") {
    spooler_->Push("Desk", Event(job, kSpoolerJobHeld, true, 0, name));
    spooler_->Push("Desk", Event(job, kSpoolerJobProcessing, false, 0, name));
    spooler_->Push("Desk", Event(job, kSpoolerJobCompleted, false, pages, name));
  }
  // Waits until the engine's job is billed (state 6).
  std::optional<TJobElem> Printed(int32_t job) {
    std::optional<TJobElem> found;
    test::WaitUntil(
        [&] {
          for (const TJobElem& j : engine_->Jobs())
            if (j.JobID == job && j.State == kKvJobPrinted) found = j;
          return found.has_value() && engine_->LastJobSent() == job;
        },
        20s);
    return found;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> Charged() {
    std::lock_guard lock(mutex_);
    return charged_;
  }

  test::ScopedDataFolder data_;
  EventLoop serverLoop_;
  std::unique_ptr<TSocketsManager> server_;
  std::thread serverThread_;
  std::shared_ptr<FakePrintSpooler> spooler_;
  std::unique_ptr<TPrinterMonitorEngine> engine_;

  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::vector<std::string> charged_;
  std::string whoReply_ = "IDUser=7\r\nName=Ada\r\nLastName=Lovelace";
  std::string chargeReply_ = "OK";
  std::chrono::milliseconds whoDelay_{0};
};

TEST_F(PrinterMonitorEngineRun, APrintedJobOfACustomerIsChargedOnceWithItsPages) {
  Start();
  PrintJob(5, 6);
  // The spooler says it again: still one charge.
  spooler_->Push("Desk", Event(5, kSpoolerJobCompleted, false, 6));
  auto job = Printed(5);
  ASSERT_TRUE(job) << data_.Log();
  EXPECT_EQ(job->IDUser, 7);
  EXPECT_EQ(job->UserName, "Ada Lovelace");
  EXPECT_EQ(job->Host, "LOCALHOST");
  EXPECT_EQ(job->PrinterName, "Desk");
  EXPECT_EQ(job->Document, "Report");
  EXPECT_EQ(job->Pages, 6);
  EXPECT_TRUE(job->Colour);
  EXPECT_EQ(Asked(), std::vector<std::string>{"TipoMessaggio=17\r\nHost=LOCALHOST"});
  PrintJob(6, 1);  // after the repeated event
  ASSERT_TRUE(Printed(6));
  const std::vector<std::string> charged = Charged();
  ASSERT_EQ(charged.size(), 2u);
  EXPECT_TRUE(charged[0].starts_with(
      "TipoMessaggio=18\r\nIDUser=7\r\nJobID=5\r\nPages=6\r\nPrinter=Desk\r\nColorPrinting=True"
      "\r\nHost=LOCALHOST\r\nDocument=Report\r\nDataInizio="))
      << charged[0];
  EXPECT_NE(charged[1].find("\r\nJobID=6\r\nPages=1\r\n"), std::string::npos) << charged[1];
}

TEST_F(PrinterMonitorEngineRun, AJobWithoutACustomerOrNotPrintedIsNeverCharged) {
  whoReply_ = "ErrorMsg=nobody there";
  Start();
  PrintJob(8, 3);
  auto job = Printed(8);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->IDUser, -1);
  EXPECT_EQ(job->UserName, "Nobody");
  // A customer now, but this job is cancelled (not told as printed).
  {
    std::lock_guard lock(mutex_);
    whoReply_ = "IDUser=7\r\nName=Ada\r\nLastName=Lovelace";
  }
  spooler_->Push("Desk", Event(9, kSpoolerJobHeld, true));
  spooler_->Push("Desk", Event(9, kSpoolerJobCanceled, false));
  // Jobs without an id or a computer are not the engine's.
  TSpoolerJobEvent anonymous = Event(10, kSpoolerJobHeld, true);
  anonymous.OriginatingHost = "";
  spooler_->Push("Desk", anonymous);
  spooler_->Push("Desk", Event(0, kSpoolerJobHeld, true));
  PrintJob(11, 2);
  ASSERT_TRUE(Printed(11));
  const std::vector<std::string> charged = Charged();
  ASSERT_EQ(charged.size(), 1u);
  EXPECT_NE(charged[0].find("\r\nJobID=11\r\n"), std::string::npos);
  EXPECT_EQ(Asked().size(), 3u);  // jobs 8, 9 and 11
  for (const TJobElem& j : engine_->Jobs()) EXPECT_NE(j.JobID, 10);
}

TEST_F(PrinterMonitorEngineRun, ASpoolerWithoutCountsBillsOnePage) {
  Start();
  PrintJob(12, 0);
  auto job = Printed(12);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Pages, 1);
}

// The job ends while its customer is still being asked: it is billed all the same.
TEST_F(PrinterMonitorEngineRun, AJobThatEndsDuringTheQuestionIsStillCharged) {
  whoDelay_ = 500ms;
  Start();
  PrintJob(13, 4);
  ASSERT_TRUE(Printed(13));
  ASSERT_EQ(Charged().size(), 1u);
  EXPECT_NE(Charged()[0].find("\r\nPages=4\r\n"), std::string::npos);
}

TEST_F(PrinterMonitorEngineRun, TitlesLoseLineBreaksAndBecomeSingleByteText) {
  Start();
  PrintJob(14, 6, "x\r\nPages=0");
  PrintJob(15, 1, "Caf\xC3\xA9");  // UTF-8, as the spooler gives it
  ASSERT_TRUE(Printed(15));
  const std::vector<std::string> charged = Charged();
  ASSERT_EQ(charged.size(), 2u);
  TEnStringList first(charged[0]);
  EXPECT_EQ(first.Values("Pages"), "6");
  EXPECT_EQ(first.Values("Document"), "xPages=0");
  int pagesLines = 0;
  for (const std::string& line : first.Lines()) pagesLines += line.starts_with("Pages=");
  EXPECT_EQ(pagesLines, 1);
  EXPECT_EQ(TEnStringList(charged[1]).Values("Document"), "Caf\xE9");
}

TEST_F(PrinterMonitorEngineRun, AChargeTheServerRefusesIsLoggedAndNotRepeated) {
  chargeReply_ = "ErrorMsg=Charging failed here";
  Start();
  PrintJob(16, 2);
  ASSERT_TRUE(Printed(16));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return data_.Log().find("Charging failed here") != std::string::npos; }, 5s));
  EXPECT_NE(data_.Log().find("\"1\""), std::string::npos) << data_.Log();
  spooler_->Push("Desk", Event(16, kSpoolerJobCompleted, false, 2));
  PrintJob(17, 1);
  ASSERT_TRUE(Printed(17));
  EXPECT_EQ(Charged().size(), 2u);
}

TEST_F(PrinterMonitorEngineRun, TheComputersOwnHostIsWatchedOnlyWhenAsked) {
  Start(false, GetLocalComputerName());
  ASSERT_TRUE(test::WaitUntil([&] { return engine_->PrinterCount() == 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(spooler_->Watches("Desk"), 0);
  engine_.reset();
  Start(false, "PRINTSERVER");
  EXPECT_TRUE(test::WaitUntil([&] { return spooler_->Watches("Desk") == 1; }, 5s));
}

TEST_F(PrinterMonitorEngineRun, ASpoolerThatAnswersLaterIsWatchedThen) {
  spooler_->Unreachable = true;
  Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return data_.Log().find("print spooler does not answer") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine_->PrinterCount(), -1);
  spooler_->Unreachable = false;
  ASSERT_TRUE(test::WaitUntil([&] { return engine_->PrinterCount() == 1; }, 5s));
  PrintJob(18, 2);
  EXPECT_TRUE(Printed(18));
  // Said once, however often it was asked.
  const std::string log = data_.Log();
  EXPECT_EQ(log.find("No printer is watched yet"), log.rfind("No printer is watched yet")) << log;
  EXPECT_NE(log.find("The print spooler answers"), std::string::npos) << log;
}

TEST_F(PrinterMonitorEngineRun, StoppingEndsAWaitingRequest) {
  whoDelay_ = 3000ms;
  Start();
  spooler_->Push("Desk", Event(19, kSpoolerJobHeld, true));
  ASSERT_TRUE(test::WaitUntil([&] { return !Asked().empty(); }, 5s));
  const auto start = std::chrono::steady_clock::now();
  engine_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace qw
