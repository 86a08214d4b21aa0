#pragma once

// A command server on loopback with the real handlers a test registers, an engine loop of
// its own and consoles with an operator logged in.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CommonQuaywise/EngineLoops.h"
#include "LoginSupport.h"
#include "platform/EventLoop.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/FrameClient.h"

namespace qw::test {

class ConsoleServerTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    BeforeServer();
    if (IsSkipped() || HasFatalFailure()) return;
    SetEngineLoop(&loop_);
    auto server = std::make_unique<TSocketsManager>(loop_, 0, "127.0.0.1");
    RegisterWorkstationSessionMessages(*server);
    InstallSessionHolderCheck(server->Gate());
    Register(*server);
    server->Open();
    ASSERT_TRUE(server->Active());
    SocketsManager.Set(std::move(server));
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    SocketsManager.Reset();
    SetEngineLoop(nullptr);
    LoginTest::TearDown();
  }
  // The handlers under test.
  virtual void Register(TSocketsManager& server) = 0;
  // Runs on the test's thread before the server is made (a namespace to enter).
  virtual void BeforeServer() {}

  FrameClient Client() { return FrameClient::Connect(SocketsManager->Port()); }
  // A console announced as idManager, with an operator logged in on its connection.
  FrameClient Console(int32_t idManager) {
    using namespace std::chrono_literals;
    FrameClient c = Client();
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=" +
           std::to_string(idManager));
    const auto until = std::chrono::steady_clock::now() + 10s;
    TConnectionId id = 0;
    while (!(id = SocketsManager->FindManagerSocket(idManager)) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ServerLockGuard lock(ServerLock());
    if (TSocketInfo* info = id ? SocketsManager->Info(id) : nullptr) info->IDOperator = 1;
    EXPECT_NE(id, 0u) << "the console was not announced";
    return c;
  }
  static std::string HelloBody(const std::string& host) {
    return "TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + host +
           "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE";
  }
  // Skips the refresh notices a console gets.
  static std::optional<std::string> NextNot200(FrameClient& c, std::chrono::milliseconds wait) {
    for (;;) {
      auto m = c.Receive(wait);
      if (!m || m->rfind("TipoMessaggio=200", 0) != 0) return m;
    }
  }

  EventLoop loop_;
  std::thread thread_;
};

}  // namespace qw::test
