// The command server's start and stop steps inside a start sequence of its own.
#include "sessions/SessionsEngines.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "datastore/GestoreCassa.h"
#include "datastore/dmDBCommon.h"
#include "platform/Socket.h"
#include "service/EngineSequence.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/SocketsManager.h"
#include "support/DataFolder.h"
#include "support/FrameClient.h"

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

  test::ScopedDataFolder data_;
  EventLoop loop_;
  TEngineSequence sequence_;
};

TEST_F(SessionsEnginesTest, StartListensAndStopFreesTheServer) {
  AttachSessionsEngines(sequence_, 0);
  loop_.AttachToThisThread();
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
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

// The connection manager lives from its step to the stop; the workstations manager closes
// sessions through it, and customer requests pass the gate only from the session's holder.
TEST_F(SessionsEnginesTest, ConnectionManagerStepAndItsHooks) {
  TDatabaseSettings s;
  s.AccessDataPathname = data_.File("db");
  std::filesystem::create_directories(s.AccessDataPathname);
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  ASSERT_TRUE(dmDBCommon->InitDBForServer());
  AttachSessionsEngines(sequence_, 0);
  loop_.AttachToThisThread();
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
  ASSERT_TRUE(ConnectionManager.Exists());
  EXPECT_NE(dynamic_cast<TProgramWorkstationPeers*>(&GestorePostazioni->Peers()), nullptr);
  std::thread engine([&] { loop_.Run(); });
  {
    auto pc = test::FrameClient::Connect(SocketsManager->Port());
    EXPECT_EQ(pc.Request("TipoMessaggio=12\r\nIDUser=1"), "ErrorMsg=Error in command executing !");
  }
  loop_.Stop();
  engine.join();
  sequence_.ServerEngineStop();
  EXPECT_FALSE(ConnectionManager.Exists());
  GestorePostazioni.Reset();
  dmDBCommon.Reset();
}

TEST_F(SessionsEnginesTest, APortInUseEndsTheStart) {
  TTcpSocket taken = TTcpSocket::Listen("0.0.0.0", 0);
  AttachSessionsEngines(sequence_, taken.LocalPort());
  EXPECT_FALSE(sequence_.ServerEngineStart());
  EXPECT_NE(data_.Log().find("\"Error opening 9393 TPC port !\",\"0\""), std::string::npos)
      << data_.Log();
  // No stop sequence runs after a failed start: the server made is released with the
  // process, which the engine thread does before it ends.
  ASSERT_TRUE(SocketsManager.Exists());
  sequence_.ReleaseWithProcess();
  EXPECT_FALSE(SocketsManager.Exists());
}

// A command server that cannot be made is logged with its guard text, and the start then
// ends (nothing listens), rather than running a server no console or client can reach.
TEST_F(SessionsEnginesTest, ACommandServerThatCannotBeMadeEndsTheStart) {
  AttachSessionsEngines(sequence_, 0);
  SetEngineLoop(nullptr);  // its creation needs the engine loop
  EXPECT_FALSE(sequence_.ServerEngineStart());
  EXPECT_FALSE(SocketsManager.Exists());
  EXPECT_NE(data_.Log().find("\"SocketsManager init error : "), std::string::npos) << data_.Log();
}

// The workstations manager is made by its step on the database module and stays for the
// life of the process; without a database module the step fails and says why.
TEST_F(SessionsEnginesTest, WorkstationsManagerStep) {
  GestorePostazioni.Reset();
  AttachSessionsEngines(sequence_, 0);
  loop_.AttachToThisThread();
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
  EXPECT_THROW(GestorePostazioni.Get(), EInstanceMissing);
  EXPECT_NE(data_.Log().find("GestorePostazioni init error : dmDBCommon is not available"),
            std::string::npos)
      << data_.Log();
  sequence_.ServerEngineStop();

  TDatabaseSettings s;
  s.AccessDataPathname = data_.File("db");
  std::filesystem::create_directories(s.AccessDataPathname);
  dmDBCommon.Set(std::make_unique<TdmDBCommon>(s));
  ASSERT_TRUE(dmDBCommon->InitDBForServer());
  ASSERT_TRUE(sequence_.ServerEngineStart()) << data_.Log();
  sequence_.ServerEngineStop();
  ASSERT_TRUE(GestorePostazioni.Exists());
  EXPECT_TRUE(GestorePostazioni->FindByIP("10.0.0.1", 0, true)->Eof());
  GestorePostazioni.Reset();
  dmDBCommon.Reset();
}

}  // namespace
}  // namespace qw
