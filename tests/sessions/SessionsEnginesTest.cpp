// The command server's start and stop steps inside a start sequence of its own.
#include "sessions/SessionsEngines.h"

#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "datastore/GestoreCassa.h"
#include "platform/Socket.h"
#include "service/EngineSequence.h"
#include "sessions/SocketsManager.h"
#include "support/FrameClient.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class SessionsEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineLoop(&loop_);
    sequence_.AttachStart(StartStepId::Database, [] { return true; });
  }
  void TearDown() override {
    sequence_.ServerEngineStop();
    SetEngineLoop(nullptr);
  }
  std::string Log() const { return test::ReadFile(data_.File(kErrorLogName)); }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  TEngineSequence sequence_;
};

TEST_F(SessionsEnginesTest, StartListensAndStopFreesTheServer) {
  AttachSessionsEngines(sequence_, 0);
  loop_.AttachToThisThread();
  ASSERT_TRUE(sequence_.ServerEngineStart()) << Log();
  ASSERT_TRUE(SocketsManager.Exists());
  EXPECT_TRUE(GestoreCassa.Exists());
  std::thread engine([&] { loop_.Run(); });
  {
    auto console = test::FrameClient::Connect(SocketsManager->Port());
    console.Send("TipoMessaggio=23\r\nTipoClient=8\r\nIDManager=2");
    // Served by the trace handler only once an operator has logged in here.
    EXPECT_EQ(console.Request("TipoMessaggio=246\r\nDebugLevel=2"),
              "ErrorMsg=Error in command executing !");
  }
  loop_.Stop();
  engine.join();
  sequence_.ServerEngineStop();
  EXPECT_FALSE(SocketsManager.Exists());
  EXPECT_FALSE(GestoreCassa.Exists());
}

TEST_F(SessionsEnginesTest, APortInUseEndsTheStart) {
  TTcpSocket taken = TTcpSocket::Listen("0.0.0.0", 0);
  AttachSessionsEngines(sequence_, taken.LocalPort());
  EXPECT_FALSE(sequence_.ServerEngineStart());
  EXPECT_NE(Log().find("\"Error opening 9393 TPC port !\",\"0\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace qw
