// The print watching: how the spooler's job events are told (state, orientation, colour),
// the watching threads over a spooler in memory, and the CUPS binding against a private
// cupsd with a real IPP printer.
#include "platform/PrintSpooler.h"

#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/EventLoop.h"
#include "platform/PrintSpoolerCups.h"
#include "support/FakePrintSpooler.h"
#include "support/LoopCall.h"
#include "support/PrintSpoolerBed.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FakePrintSpooler;

TSpoolerJobEvent Event(int32_t job, int32_t state, bool created = false) {
  TSpoolerJobEvent e;
  e.JobID = job;
  e.State = state;
  e.Created = created;
  e.OriginatingHost = "localhost";
  e.Name = "Report";
  return e;
}

TEST(PrintSpoolerTest, JobStatesAreToldAsTheBillingKnowsThem) {
  struct Case {
    bool created;
    int32_t state;
    uint8_t told;
  } cases[] = {
      // A job being sent is held until its document is there: its creation is "added".
      {true, kSpoolerJobHeld, kKvJobAdded},
      {true, kSpoolerJobPending, kKvJobAdded},
      {false, kSpoolerJobProcessing, kKvJobSpooling},
      {false, kSpoolerJobHeld, kKvJobPaused},
      {false, kSpoolerJobStopped, kKvJobError},
      {false, kSpoolerJobCompleted, kKvJobPrinted},
      // What did not print is never told as printed.
      {false, kSpoolerJobCanceled, kKvJobNone},
      {false, kSpoolerJobAborted, kKvJobNone},
      {false, kSpoolerJobPending, kKvJobNone},
      {false, 0, kKvJobNone},
      {false, 42, kKvJobNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KvJobState(Event(7, c.state, c.created)), c.told)
        << "created " << c.created << " state " << c.state;
}

TEST(PrintSpoolerTest, OnlyLandscapesAreLandscapeAndNothingRaises) {
  struct Case {
    int32_t requested;
    uint8_t told;
  } cases[] = {{3, 0}, {4, 1}, {5, 1}, {6, 0}, {7, 0}, {0, 0}, {-1, 0}, {99, 0}};
  for (const Case& c : cases) EXPECT_EQ(KvOrientation(c.requested), c.told) << c.requested;
}

TEST(PrintSpoolerTest, ColourUnlessAMonochromeModeTheJobsOrThePrintersDefault) {
  struct Case {
    const char* job;
    const char* printerDefault;
    bool colour;
  } cases[] = {
      {"color", "monochrome", true},
      {"monochrome", "color", false},
      {"auto", "", true},
      {"auto-monochrome", "", false},
      {"process-monochrome", "", false},
      {"bi-level", "color", false},
      {"", "color", true},
      {"", "monochrome", false},
      {"", "", false},
      {"COLOR", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KvColour(c.job, c.printerDefault), c.colour) << c.job << "/" << c.printerDefault;
}

TEST(PrintSpoolerTest, TheRecordCarriesThePrinterAndCountsEveryCopyOnce) {
  TSpoolerPrinter printer{"Desk", "ipp://printer/ipp/print", "localhost:631", true, "color"};
  TKvJobInformation tmpl;
  tmpl.PrinterIndex = 2;
  tmpl.PrinterName = "Desk";
  tmpl.ShareName = "Desk";
  TSpoolerJobEvent e = Event(12, kSpoolerJobCompleted);
  e.ImpressionsCompleted = 6;
  e.KOctets = 3;
  e.KOctetsProcessed = 2;
  e.Orientation = 4;
  const TKvJobInformation info = KvJobInformation(tmpl, printer, e);
  EXPECT_EQ(info.PrinterIndex, 2);
  EXPECT_EQ(info.PrinterName, "Desk");
  EXPECT_EQ(info.ShareName, "Desk");
  EXPECT_EQ(info.JobID, 12);
  EXPECT_EQ(info.State, kKvJobPrinted);
  EXPECT_EQ(info.MachineName, "localhost");
  EXPECT_EQ(info.Document, "Report");
  EXPECT_EQ(info.PagesPrinted, 6);
  EXPECT_EQ(info.TotalPages, 6);
  EXPECT_EQ(info.Copies, 1);
  EXPECT_EQ(info.TotalBytes, 3 * 1024);
  EXPECT_EQ(info.BytesPrinted, 2 * 1024);
  EXPECT_TRUE(info.Colour);  // the printer's default
  EXPECT_EQ(info.Orientation, 1);
}

TEST(PrintSpoolerTest, DeviceUrisLoseTheirCredentials) {
  EXPECT_EQ(DeviceUriWithoutCredentials("smb://shop:secret@host/queue"), "smb://host/queue");
  EXPECT_EQ(DeviceUriWithoutCredentials("ipp://host:631/ipp/print"), "ipp://host:631/ipp/print");
  EXPECT_EQ(DeviceUriWithoutCredentials("socket://10.0.0.9"), "socket://10.0.0.9");
  EXPECT_EQ(DeviceUriWithoutCredentials("ipp://host/a@b"), "ipp://host/a@b");
  EXPECT_EQ(DeviceUriWithoutCredentials("usb:/dev/lp0"), "usb:/dev/lp0");
}

// The component over a spooler in memory, its events raised on a loop of the test's.
class PrintersMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spooler_ = std::make_shared<FakePrintSpooler>(
        std::vector<TSpoolerPrinter>{{"Desk", "ipp://a/ipp/print", "s", false, "monochrome"},
                                     {"Colour", "ipp://b/ipp/print", "s", true, "color"}});
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    OnLoop([this] { monitor_.reset(); });
    loop_.Stop();
    thread_.join();
  }
  void OnLoop(const std::function<void()>& fn) { test::RunOnLoop(loop_, fn); }
  void Create(bool active = true) {
    OnLoop([&] {
      TKvPrintersMonitor::TEvents events;
      events.JobAdded = [this](const TKvJobInformation& i) { Note('A', i); };
      events.JobChanged = [this](const TKvJobInformation& i) { Note('C', i); };
      events.JobDeleted = [this](const TKvJobInformation& i) { Note('D', i); };
      TKvPrintMonitor::TOptions options;
      options.PollInterval = 20ms;
      options.RetryInterval = 20ms;
      options.OnError = [this](const std::string& e) {
        std::lock_guard lock(mutex_);
        errors_.push_back(e);
      };
      monitor_ = std::make_unique<TKvPrintersMonitor>(spooler_, loop_, events, options);
      monitor_->SetActive(active);
    });
  }
  void Note(char kind, const TKvJobInformation& info) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(1, kind) + std::to_string(info.JobID) + ":" +
                    std::to_string(info.State) + "@" + info.PrinterName);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool SeenCount(size_t n) {
    return test::WaitUntil([&] { return Seen().size() >= n; }, 10s);
  }

  std::shared_ptr<FakePrintSpooler> spooler_;
  EventLoop loop_;
  std::thread thread_;
  std::unique_ptr<TKvPrintersMonitor> monitor_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::string> errors_;
};

TEST_F(PrintersMonitorTest, EventsAreRaisedInOrderAsAddedChangedOrDeleted) {
  Create();
  EXPECT_EQ(monitor_->Count(), 2);
  spooler_->Push("Desk", Event(1, kSpoolerJobHeld, true));
  spooler_->Push("Desk", Event(1, kSpoolerJobProcessing));
  spooler_->Push("Desk", Event(1, kSpoolerJobHeld));
  spooler_->Push("Desk", Event(1, kSpoolerJobStopped));
  spooler_->Push("Desk", Event(1, kSpoolerJobCanceled));  // not told
  spooler_->Push("Desk", Event(1, kSpoolerJobCompleted));
  ASSERT_TRUE(SeenCount(5));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"A1:1@Desk", "C1:2@Desk", "C1:3@Desk", "C1:7@Desk",
                                              "D1:6@Desk"}));
  spooler_->Push("Colour", Event(2, kSpoolerJobCompleted));
  ASSERT_TRUE(SeenCount(6));
  EXPECT_EQ(Seen().back(), "D2:6@Colour");
}

TEST_F(PrintersMonitorTest, SuspendedMonitorsDoNotWatchUntilActive) {
  Create(false);
  EXPECT_FALSE(monitor_->Monitor(0).Running());
  EXPECT_EQ(spooler_->Watches("Desk"), 0);
  OnLoop([this] { monitor_->SetActive(true); });
  EXPECT_TRUE(monitor_->Monitor(0).Running());
  spooler_->Push("Desk", Event(3, kSpoolerJobCompleted));
  ASSERT_TRUE(SeenCount(1));
  OnLoop([this] { monitor_->SetActive(false); });
  EXPECT_FALSE(monitor_->Monitor(1).Running());
}

TEST_F(PrintersMonitorTest, AMonitorOutsideTheListIsAnError) {
  Create(false);
  try {
    monitor_->Monitor(2);
    FAIL() << "no error";
  } catch (const EKvPrinterMonitorError& e) {
    EXPECT_STREQ(e.what(),
                 "TKvPrintMonitor.CreateMonitor: index 2 is out of range. Valid indices are 0..1.");
  }
  EXPECT_THROW(monitor_->Monitor(-1), EKvPrinterMonitorError);
  EXPECT_EQ(monitor_->Monitor(1).Template().ShareName, "Colour");
  EXPECT_EQ(monitor_->Monitor(0).Template().ShareName, "");
}

TEST_F(PrintersMonitorTest, ASpoolerFailureIsReportedOnceAndTheWatchMadeAnew) {
  Create();
  ASSERT_TRUE(test::WaitUntil([&] { return spooler_->Watches("Desk") == 1; }, 10s));
  spooler_->FailNextPoll("Desk");
  ASSERT_TRUE(test::WaitUntil([&] { return spooler_->Watches("Desk") == 2; }, 10s));
  spooler_->Push("Desk", Event(4, kSpoolerJobCompleted));
  ASSERT_TRUE(SeenCount(1));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("\"Desk\""), std::string::npos) << errors_[0];
}

TEST_F(PrintersMonitorTest, NoPrinterNoMonitorAndAnUnreachableSpoolerRaises) {
  spooler_->SetPrinters({});
  Create();
  EXPECT_EQ(monitor_->Count(), 0);
  spooler_->Unreachable = true;
  OnLoop([this] { EXPECT_THROW(TKvPrintersMonitor(spooler_, loop_, {}), EPrintSpoolerError); });
}

// A handler that waits (running the loop meanwhile, as a request does) sees the next
// event only after it returned.
TEST_F(PrintersMonitorTest, AWaitingHandlerHoldsTheEventsBehindIt) {
  OnLoop([&] {
    TKvPrintersMonitor::TEvents events;
    events.JobAdded = [this](const TKvJobInformation& i) {
      loop_.ProcessMessagesUntil(EventLoop::Clock::now() + 300ms, [] { return false; });
      Note('A', i);
    };
    events.JobDeleted = [this](const TKvJobInformation& i) { Note('D', i); };
    TKvPrintMonitor::TOptions options;
    options.PollInterval = 5ms;
    monitor_ = std::make_unique<TKvPrintersMonitor>(spooler_, loop_, events, options);
    monitor_->SetActive(true);
  });
  spooler_->Push("Desk", Event(5, kSpoolerJobHeld, true));
  spooler_->Push("Desk", Event(5, kSpoolerJobCompleted));
  ASSERT_TRUE(SeenCount(2));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"A5:1@Desk", "D5:6@Desk"}));
}

// --- CUPS -------------------------------------------------------------------------------

class CupsSpoolerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::PrintSpoolerBed::MissingTools().empty()) return;
    bed_ = new test::PrintSpoolerBed();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    const std::string missing = test::PrintSpoolerBed::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "missing: " << missing << " (scripts/deps.sh)";
    ASSERT_NE(bed_, nullptr);
  }
  void TearDown() override {
    if (HasFailure() && bed_) {
      const std::string log = bed_->Log();
      std::cerr << "cupsd log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
  }

  // Polls until an event of the job in that state comes; every event of the job seen.
  static std::vector<TSpoolerJobEvent> Until(TPrinterWatch& watch, int job, int32_t state) {
    std::vector<TSpoolerJobEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (TSpoolerJobEvent& e : watch.Poll()) {
        if (e.JobID != job) continue;
        seen.push_back(e);
        if (e.State == state) return seen;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::string told;
    for (const TSpoolerJobEvent& e : seen)
      told += " " + std::to_string(e.State) + (e.Created ? "(created)" : "");
    ADD_FAILURE() << "job " << job << " never reached state " << state << "; seen:" << told;
    return seen;
  }

  static test::PrintSpoolerBed* bed_;
};
test::PrintSpoolerBed* CupsSpoolerTest::bed_ = nullptr;

TEST_F(CupsSpoolerTest, ListsThePrinterWithItsDevice) {
  TCupsSpooler spooler(bed_->Socket());
  std::vector<TSpoolerPrinter> printers = spooler.Printers();
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].Name, test::PrintSpoolerBed::kPrinter);
  EXPECT_NE(printers[0].DeviceUri.find("/ipp/print"), std::string::npos);
  EXPECT_EQ(printers[0].Server, bed_->Socket());
}

TEST_F(CupsSpoolerTest, ThreePagesTwiceArePrintedAsSixFromLocalhost) {
  TCupsSpooler spooler(bed_->Socket());
  auto watch = spooler.Watch(spooler.Printers().at(0), {});
  const int job =
      bed_->Print(bed_->WritePdf("three.pdf", 3), "Report", 2, {"-o", "orientation-requested=4"});
  std::vector<TSpoolerJobEvent> events = Until(*watch, job, kSpoolerJobCompleted);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events.front().Created);
  EXPECT_EQ(KvJobState(events.front()), kKvJobAdded);
  const TSpoolerJobEvent& done = events.back();
  EXPECT_FALSE(done.Created);
  EXPECT_EQ(done.ImpressionsCompleted, 6);
  EXPECT_EQ(done.OriginatingHost, "localhost");
  EXPECT_EQ(done.OriginatingUser, "root");
  EXPECT_EQ(done.Name, "Report");
  EXPECT_EQ(done.Orientation, 4);
  EXPECT_EQ(done.ColorMode, "color");
  // Told once: no later event of the job says it printed again.
  std::this_thread::sleep_for(500ms);
  for (const TSpoolerJobEvent& e : watch->Poll())
    EXPECT_FALSE(e.JobID == job && KvJobState(e) == kKvJobPrinted);
}

TEST_F(CupsSpoolerTest, AHeldJobCancelledIsNeverToldPrinted) {
  TCupsSpooler spooler(bed_->Socket());
  auto watch = spooler.Watch(spooler.Printers().at(0), {});
  const int held = bed_->Print(bed_->WritePdf("one.pdf", 1), "Held", 1,
                               {"-H", "hold", "-o", "print-color-mode=monochrome"});
  std::vector<TSpoolerJobEvent> events = Until(*watch, held, kSpoolerJobHeld);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().Created);
  EXPECT_EQ(events.front().ColorMode, "monochrome");
  bed_->Cancel(held);
  // The events come in order: once the next job printed, every event of the first is in.
  const int next = bed_->Print(bed_->WritePdf("one.pdf", 1), "Next");
  std::vector<TSpoolerJobEvent> later;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool nextPrinted = false;
  while (!nextPrinted && std::chrono::steady_clock::now() < deadline) {
    for (TSpoolerJobEvent& e : watch->Poll()) {
      if (e.JobID == held) later.push_back(e);
      if (e.JobID == next && KvJobState(e) == kKvJobPrinted) nextPrinted = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(nextPrinted);
  for (const TSpoolerJobEvent& e : later) EXPECT_NE(KvJobState(e), kKvJobPrinted) << e.State;
}

TEST_F(CupsSpoolerTest, AWatchStopsAtOnceAndAnAbsentSpoolerRaises) {
  TCupsSpooler absent((bed_->Dir() / "nothing.sock"));
  EXPECT_THROW(absent.Printers(), EPrintSpoolerError);
  TCupsSpooler spooler(bed_->Socket());
  std::stop_source stop;
  auto watch = spooler.Watch(spooler.Printers().at(0), stop.get_token());
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  watch.reset();  // cancels its subscription without a long wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qw
