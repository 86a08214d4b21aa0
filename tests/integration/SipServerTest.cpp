// The real server with VoIP on answers SIP on its port: strangers get 401, a REGISTER from
// outside the LAN gets nothing, and the default registration account is told at start.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/UdpSocket.h"
#include "support/ServerFixture.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

class SipServerTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    PrepareInstalledDataFolder();
    std::ofstream(Data("QuaywiseServer.ini"), std::ios::binary)
        << "[Voip]\r\nUsaVoip=1\r\nUsaAutenticazione=1\r\n";
    server_ = Start();
    ASSERT_TRUE(test::FrameClient::ConnectWithin(CommandPort(), 60s))
        << "the server did not start\n"
        << Log() << Output();
  }
  void TearDown() override {
    if (server_) Stop(*server_);
  }

  // The answer to one request from loopback, or "" after a few tries.
  std::string Ask(const std::string& method, const std::string& callId) {
    const std::string request =
        method + " sip:10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK" +
        callId + "\r\nFrom: <sip:201@10.0.0.1>;tag=a\r\nTo: <sip:10.0.0.1>\r\nCall-ID: " + callId +
        "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    const TUdpEndpoint to = ResolveUdpEndpoint("127.0.0.1", TestPort(5060));
    for (int attempt = 0; attempt < 3; ++attempt) {
      socket_.SendTo(to, request);
      char buffer[4096];
      if (auto d = socket_.ReceiveWithin(buffer, sizeof buffer, 3s))
        return std::string(buffer, d->Size);
    }
    return "";
  }

  std::unique_ptr<test::ServerProcess> server_;
  TUdpSocket socket_ = TUdpSocket::Bind("127.0.0.1", 0);
};

TEST_F(SipServerTest, StrangersGet401AndOutsideRegistrationsNothing) {
  const std::string answer = Ask("OPTIONS", "opt1");
  EXPECT_EQ(answer.rfind("SIP/2.0 401 ", 0), 0u) << answer << Log();
  EXPECT_NE(answer.find("Call-ID: opt1"), std::string::npos) << answer;
  EXPECT_EQ(Ask("REGISTER", "reg1"), "");
  EXPECT_NE(Log().find("The phones register with the default account"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("59086"), std::string::npos);  // told, never shown
}

}  // namespace
}  // namespace qw
