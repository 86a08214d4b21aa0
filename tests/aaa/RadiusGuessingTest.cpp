// Guesses through an access server, each from a device of its own: once the login has
// failed from everywhere, only the customer's own device is checked. Her own is the one her
// Users row names (the last she logged in with), also after a start that forgot who passed.
#include <string>

#include "aaa/RadiusLoginBed.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

class RadiusGuessingTest : public test::RadiusLoginBed {};

TEST_P(RadiusGuessingTest, TheDeviceHerRowNamesLogsInWhileNewDevicesAreHeldBack) {
  const int32_t ada = AddUser("ada", [](TDbRecord& u) {
    u.Set("MACAddress", "02-00-00-00-00-11");  // device 1 of the bed
  });
  // Guesses from devices 100 to 119, signed as the access server signs what it passes on.
  for (int device = 100; device < 120; ++device) {
    Send(Request("ada", device, "guess" + std::to_string(device), true));
    ASSERT_EQ(Answer(10s), kAccessReject) << device;
  }
  struct Row {
    const char* what;
    int device;
    uint8_t answer;
  };
  const Row rows[] = {
      {"the right password from another new device", 200, kAccessReject},
      {"the right password from her device", 1, kAccessAccept},
  };
  for (const Row& row : rows) {
    Send(Request("ada", row.device, "secret", true));
    EXPECT_EQ(Answer(10s), row.answer) << row.what;
  }
  EXPECT_TRUE(Logged(ada));
  EXPECT_EQ(Sessions(), 1);
  EXPECT_EQ(OpenSessions(), 1);
}

QW_DATABASE_TEST_P(RadiusGuessingTest);

}  // namespace
}  // namespace qw
