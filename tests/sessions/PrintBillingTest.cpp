// Print-job billing with real parts, on both database kinds: a private cupsd with an IPP
// printer, jobs sent with lp from loopback (so their computer is "localhost"), the
// print-job engine watching the spooler and the command server charging the customer
// logged in at the workstation "localhost".
#include <iostream>

#include "CommonQuaywise/ServerLock.h"
#include "PrintSupport.h"
#include "platform/PrintSpoolerCups.h"
#include "sessions/PrinterMonitorEngine.h"
#include "support/PrintSpoolerBed.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::PrintSpoolerBed;

class PrintBillingTest : public test::PrintServerTest {
 protected:
  static void SetUpTestSuite() {
    if (PrintSpoolerBed::MissingTools().empty()) bed_ = new PrintSpoolerBed();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    const std::string missing = PrintSpoolerBed::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "missing: " << missing << " (scripts/deps.sh)";
    ASSERT_NE(bed_, nullptr);
    PrintServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetUniquePrices(true, 0.10, 0.05);
    TPrinterMonitorEngine::TOptions o;
    o.Spooler = std::make_shared<TCupsSpooler>(bed_->Socket());
    o.Port = [port = SocketsManager->Port()] { return port; };
    o.PollInterval = 100ms;
    engine_ = std::make_unique<TPrinterMonitorEngine>(true, "127.0.0.1", o);
    ASSERT_TRUE(test::WaitUntil([&] { return engine_->PrinterCount() == 1; }, 30s)) << Log();
  }
  void TearDown() override {
    engine_.reset();
    if (HasFailure() && bed_) {
      const std::string log = bed_->Log();
      std::cerr << "cupsd log (end):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    PrintServerTest::TearDown();
  }

  // The engine's job once the spooler told it printed.
  std::optional<TJobElem> Printed(int job) {
    std::optional<TJobElem> found;
    test::WaitUntil(
        [&] {
          for (const TJobElem& j : engine_->Jobs())
            if (j.JobID == job && j.State == kKvJobPrinted && engine_->LastJobSent() == job)
              found = j;
          return found.has_value();
        },
        60s);
    return found;
  }
  std::optional<TJobElem> Known(int job) {
    std::optional<TJobElem> found;
    test::WaitUntil(
        [&] {
          for (const TJobElem& j : engine_->Jobs())
            if (j.JobID == job) found = j;
          return found.has_value();
        },
        60s);
    return found;
  }
  // Database reads beside the command server's handlers.
  int64_t LockedPrints(const std::string& where = "1=1") {
    ServerLockGuard lock(ServerLock());
    return Prints(where);
  }
  TDbValue LockedColumn(const std::string& column, int job) {
    ServerLockGuard lock(ServerLock());
    return PrintColumn(column, std::to_string(job));
  }
  Money LockedBalance(int32_t id) {
    ServerLockGuard lock(ServerLock());
    return Balance(id);
  }

  static PrintSpoolerBed* bed_;
  std::unique_ptr<TPrinterMonitorEngine> engine_;
};
PrintSpoolerBed* PrintBillingTest::bed_ = nullptr;

TEST_P(PrintBillingTest, ThreePagesPrintedTwiceBillSixPagesOnce) {
  const int32_t id = AddUser("ada");
  FrameClient pc = LogInAt("localhost", "ada");
  const int job = bed_->Print(bed_->WritePdf("three.pdf", 3), "Report", 2);
  auto printed = Printed(job);
  ASSERT_TRUE(printed) << Log();
  EXPECT_EQ(printed->IDUser, id);
  EXPECT_EQ(printed->Host, "LOCALHOST");
  EXPECT_EQ(printed->Pages, 6);
  EXPECT_EQ(LockedPrints(), 1);
  EXPECT_EQ(LockedColumn("Pages", job).AsInteger(), 6);
  EXPECT_EQ(LockedColumn("Printer", job).AsString(), PrintSpoolerBed::kPrinter);
  EXPECT_EQ(LockedColumn("Document", job).AsString(), "Report");
  EXPECT_EQ(LockedColumn("Host", job).AsString(), "LOCALHOST");
  EXPECT_EQ(LockedColumn("ChargedCost", job).AsMoney(), Money::FromDouble(0.60));
  EXPECT_EQ(LockedBalance(id), Money::FromDouble(9.40));
  // Whatever the spooler still says of the job, it is not billed again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(LockedPrints(), 1);
  EXPECT_EQ(LockedBalance(id), Money::FromDouble(9.40));
}

TEST_P(PrintBillingTest, ACancelledJobOrOneWithoutASessionBillsNothing) {
  const int32_t id = AddUser("ada");
  // No one is logged in at localhost: the job is nobody's.
  const int nobodys = bed_->Print(bed_->WritePdf("one.pdf", 1), "Nobody's");
  auto printed = Printed(nobodys);
  ASSERT_TRUE(printed) << Log();
  EXPECT_EQ(printed->IDUser, -1);

  FrameClient pc = LogInAt("localhost", "ada");
  const int held = bed_->Print(bed_->WritePdf("two.pdf", 2), "Held", 1, {"-H", "hold"});
  auto known = Known(held);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->IDUser, id);  // his, until it is cancelled
  bed_->Cancel(held);
  // The spooler's events come in order: once a later job was billed, the cancelled one
  // has had its say.
  const int next = bed_->Print(bed_->WritePdf("one.pdf", 1), "Next");
  ASSERT_TRUE(Printed(next));
  EXPECT_EQ(LockedPrints(), 1);
  EXPECT_EQ(LockedPrints("JobID=" + Db().Dialect().QuotedStr(std::to_string(next))), 1);
  EXPECT_EQ(LockedBalance(id), Money::FromDouble(9.90));
}

TEST_P(PrintBillingTest, ATitleWithALineBreakBillsRight) {
  const int32_t id = AddUser("ada");
  FrameClient pc = LogInAt("localhost", "ada");
  const int job = bed_->Print(bed_->WritePdf("three.pdf", 3), "x\r\nPages=0", 1,
                              {"-o", "print-color-mode=monochrome"});
  ASSERT_TRUE(Printed(job)) << Log();
  EXPECT_EQ(LockedColumn("Pages", job).AsInteger(), 3);
  EXPECT_EQ(LockedColumn("Document", job).AsString(), "xPages=0");
  EXPECT_FALSE(LockedColumn("ColorPrinting", job).AsBoolean());
  EXPECT_EQ(LockedColumn("ChargedCost", job).AsMoney(), Money::FromDouble(0.15));
  EXPECT_EQ(LockedBalance(id), Money::FromDouble(9.85));
}

QW_DATABASE_TEST_P(PrintBillingTest);

}  // namespace
}  // namespace qw
