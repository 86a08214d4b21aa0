// The consoles' status block on the real server as the hotspot gateway of the namespace
// test bed: "HotspotLAN2Started" carries the gateway's running flag.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/GatewayBedServer.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class GatewayStatusOnTheTestBed : public test::GatewayBedServer {};

TEST_F(GatewayStatusOnTheTestBed, TheStatusBlockSaysTheGatewayRuns) {
  WriteGatewaySettings(1);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid()) << Log();
  std::string hello;
  const bool running = test::WaitUntil(
      [&] {
        test::FrameClient desk = Connect(*server);
        desk.Send("TipoMessaggio=13\r\nTipoClient=8\r\nVersione=429\r\nHostName=desk");
        for (auto m = desk.Receive(30s); m; m = desk.Receive(30s)) {
          if (m->rfind("TipoMessaggio=200", 0) == 0) continue;
          hello = *m;
          break;
        }
        return hello.find("\r\nHotspotLAN2Started=TRUE") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(running) << hello << Log();
  Stop(*server);
}

}  // namespace
}  // namespace qw
