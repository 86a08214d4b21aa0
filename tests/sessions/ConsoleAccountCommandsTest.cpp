// The consoles' account commands on a command server on loopback, with the real handlers
// and a database of both kinds.
#include "ConsoleSupport.h"
#include "sessions/ConsoleAccountCommands.h"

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

QW_DATABASE_TEST_P(ConsoleAccountCommandsTest);

}  // namespace
}  // namespace qw
