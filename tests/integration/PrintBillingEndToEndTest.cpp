// The real server on both database kinds with a real print spooler (a private cupsd and an
// IPP printer): the seeded demo customer logs in at the workstation "localhost", a job
// sent with lp from loopback is billed to him once, with every copy's pages.
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "support/FrameClient.h"
#include "support/PrintSpoolerBed.h"
#include "support/ServerOnBothKinds.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::PrintSpoolerBed;

class PrintBillingEndToEndTest : public test::ServerOnBothKindsTest {
 protected:
  PrintBillingEndToEndTest() : ServerOnBothKindsTest("qwprint_") {}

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
    ServerOnBothKindsTest::SetUp();
  }

  // The server, its print-job engine pointed at the test's spooler.
  std::unique_ptr<test::ServerProcess> StartWithSpooler() {
    auto env = Env();
    env["CUPS_SERVER"] = bed_->Socket();
    return std::make_unique<test::ServerProcess>(std::vector<std::string>{}, env,
                                                 root_ / "output.txt");
  }
  TDbValue PrintsColumn(const std::string& column, int job) {
    return Scalar("Select " + column + " From Prints Where JobID='" + std::to_string(job) + "'");
  }

  static PrintSpoolerBed* bed_;
};
PrintSpoolerBed* PrintBillingEndToEndTest::bed_ = nullptr;

TEST_P(PrintBillingEndToEndTest, AJobFromTheCustomersPcIsBilledOnce) {
  auto server = StartWithSpooler();
  FrameClient pc = Connect(*server);
  ASSERT_TRUE(pc.Valid());
  const std::string hello = pc.Request(
      "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=localhost\r\nWINDOWS=FALSE\r\nVersione=450"
      "\r\nPOSTLOGIN=FALSE");
  ASSERT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
  Connection()->Execute(
      "UPDATE Rates Set RateUniquePrinting=1, PrintPageCost=0.1, BWCostPrintPage=0.05");
  const std::string login = pc.Request(
      "TipoMessaggio=10\r\nTipoClient=1\r\nHostName=localhost\r\nIP=127.0.0.1\r\nLogin=demo2026"
      "\r\nPassword=" +
          ComputePasswordMD5("demo26"),
      30s);
  const std::string id = TEnStringList(login).Values("IDUser");
  ASSERT_FALSE(id.empty()) << login << Log();
  const Money before = Scalar("Select Balance From Users Where IDUser=" + id).AsMoney();

  const int job = bed_->Print(bed_->WritePdf("three.pdf", 3), "Report", 2);
  ASSERT_TRUE(test::WaitUntil([&] { return !PrintsColumn("Pages", job).IsNull(); }, 60s))
      << Log() << Output();
  EXPECT_EQ(PrintsColumn("Pages", job).AsInteger(), 6);
  EXPECT_EQ(PrintsColumn("IDUser", job).AsString(), id);
  EXPECT_EQ(PrintsColumn("Host", job).AsString(), "LOCALHOST");
  EXPECT_EQ(PrintsColumn("ChargedCost", job).AsMoney(), Money::FromDouble(0.60));
  EXPECT_EQ(Scalar("Select Balance From Users Where IDUser=" + id).AsMoney(),
            before - Money::FromDouble(0.60));
  // The workstation was told its customer's new credit.
  bool told = false;
  for (int i = 0; i < 10 && !told; ++i) {
    auto body = pc.Receive(5s);
    if (!body) break;
    told = body->starts_with("TipoMessaggio=58\r\n");
  }
  EXPECT_TRUE(told);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Scalar("Select Count(*) From Prints").AsInteger(), 1);
  Stop(*server);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrintBillingEndToEndTest, ::testing::Values(kDbEmbedded, kDbMySql),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == kDbMySql ? std::string("MariaDB")
                                                         : std::string("SQLite");
                         });

}  // namespace
}  // namespace qw
