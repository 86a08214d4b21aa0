// The consoles' account commands on a command server on loopback, with the real handlers
// and a database of both kinds.
#include <filesystem>
#include "ConsoleSupport.h"

#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "platform/DateTime.h"
#include "sessions/ConsoleAccountCommands.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class ConsoleAccountCommandsTest : public test::ConsoleServerTest {
 protected:
  void Register(TSocketsManager& server) override { RegisterConsoleAccountCommands(server); }
};

// Settling the account at the desk lets the customer's device log in by its MAC again.
TEST_P(ConsoleAccountCommandsTest, BalanceAndSubscriptionChangesReadmitTheDevice) {
  const std::string mac = "00-11-22-33-44-77";
  const int32_t id = AddUser("ada", [&](TDbRecord& u) { u.Set("MACAddress", mac); });
  const std::string user = "\r\nIDUser=" + std::to_string(id);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"set balance", "TipoMessaggio=217" + user + "\r\nNuovoCredito=500\r\nValoreDaNotificare=0"},
      {"renew flat", "TipoMessaggio=218" + user + "\r\nFlatEndDate=2027-01-01"},
      {"package",
       "TipoMessaggio=219" + user + "\r\nATraffico=TRUE\r\nNewVal=100\r\nFlatEndDate=2027-01-01"},
  };
  FrameClient desk = Console(1);
  TAutoMACDisabledUsers& refused = ConnectionManager->AutoMACDisabled();
  for (const auto& c : cases) {
    refused.Add(mac);
    refused.Add("00-11-22-33-44-88");
    desk.Send(c.body);
    EXPECT_EQ(NextNot200(desk, 10s), "OK") << c.name;
    EXPECT_FALSE(refused.Contains(mac)) << c.name;
    EXPECT_TRUE(refused.Contains("00-11-22-33-44-88")) << c.name << ": another device readmitted";
  }
  // A refused change readmits nothing.
  refused.Add(mac);
  desk.Send("TipoMessaggio=218" + user + "\r\nFlatEndDate=not a date");
  EXPECT_EQ(NextNot200(desk, 10s),
            "ErrorMsg=Error in command executing ! Source : RequestRinnovoAbbonamento");
  EXPECT_TRUE(refused.Contains(mac));
}

// A package takes its dates as a renewal does: a date not sent leaves the account's own.
TEST_P(ConsoleAccountCommandsTest, APackageKeepsTheFlatDatesItIsNotSent) {
  const TDateTime start = EncodeDate(2026, 1, 1), end = EncodeDate(2026, 6, 30);
  const int32_t id = AddUser("ada", [&](TDbRecord& u) {
    u.Set("FlatStartingDate", TDbValue::FromDateTime(start));
    u.Set("FlatEndDate", TDbValue::FromDateTime(end));
  });
  const std::string user = "\r\nIDUser=" + std::to_string(id);
  auto date = [&](const char* column) {
    return Scalar(std::string("Select ") + column +
                  " From Users Where IDUser=" + std::to_string(id))
        .AsDateTime();
  };
  FrameClient desk = Console(1);
  desk.Send("TipoMessaggio=219" + user + "\r\nATraffico=TRUE\r\nNewVal=100");
  EXPECT_EQ(NextNot200(desk, 10s), "OK");
  EXPECT_EQ(Scalar("Select AvailableKB From Users Where IDUser=" + std::to_string(id)).AsInteger(),
            100);
  EXPECT_DOUBLE_EQ(date("FlatStartingDate"), start);
  EXPECT_DOUBLE_EQ(date("FlatEndDate"), end);

  desk.Send("TipoMessaggio=219" + user +
            "\r\nATraffico=TRUE\r\nNewVal=200\r\nFlatStartingDate=\r\nFlatEndDate=2027-01-01");
  EXPECT_EQ(NextNot200(desk, 10s), "OK");
  EXPECT_DOUBLE_EQ(date("FlatStartingDate"), start);
  EXPECT_DOUBLE_EQ(date("FlatEndDate"), EncodeDate(2027, 1, 1));
}

// An account goes with the scans of its document, front and back, and no one else's.
TEST_P(ConsoleAccountCommandsTest, DeletingAnAccountDeletesItsDocumentImages) {
  const int32_t id = AddUser("ada");
  const int32_t other = AddUser("bob");
  std::filesystem::create_directories(GetDocumentImagesFolder());
  for (const int32_t who : {id, other})
    for (const bool front : {true, false})
      test::WriteFile(GetDocumentImageFileName(who, front), "jpg");
  FrameClient desk = Console(1);
  desk.Send("TipoMessaggio=223\r\nIDUser=" + std::to_string(id));
  EXPECT_EQ(NextNot200(desk, 10s), "OK");
  EXPECT_EQ(Scalar("Select Count(*) From Users Where IDUser=" + std::to_string(id)).AsInteger(), 0);
  for (const bool front : {true, false}) {
    EXPECT_FALSE(std::filesystem::exists(GetDocumentImageFileName(id, front))) << front;
    EXPECT_TRUE(std::filesystem::exists(GetDocumentImageFileName(other, front))) << front;
  }
}

QW_DATABASE_TEST_P(ConsoleAccountCommandsTest);

}  // namespace
}  // namespace qw
