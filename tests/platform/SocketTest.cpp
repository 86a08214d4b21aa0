#include "platform/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <system_error>

namespace qw {
namespace {

// Waits (bounded) until fd is ready for events.
bool WaitFor(int fd, short events, int ms = 5000) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

struct Pair {
  TTcpSocket listener, client, server;
};

Pair Connected() {
  Pair p;
  p.listener = TTcpSocket::Listen("127.0.0.1", 0);
  p.client = TTcpSocket::Connect("127.0.0.1", p.listener.LocalPort());
  EXPECT_TRUE(WaitFor(p.client.Fd(), POLLOUT));
  p.client.CompleteConnect();
  EXPECT_TRUE(WaitFor(p.listener.Fd(), POLLIN));
  auto accepted = p.listener.Accept();
  EXPECT_TRUE(accepted.has_value());
  if (accepted) p.server = std::move(*accepted);
  return p;
}

std::string ErrorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Socket, ListenConnectAcceptAndTalk) {
  Pair p = Connected();
  ASSERT_TRUE(p.server.Valid());
  EXPECT_NE(p.listener.LocalPort(), 0);
  EXPECT_EQ(p.server.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(p.server.PeerPort(), p.client.LocalPort());
  EXPECT_EQ(p.client.PeerPort(), p.listener.LocalPort());
  EXPECT_FALSE(p.listener.Accept().has_value());  // nobody else is waiting

  EXPECT_EQ(p.client.Send("hello").Bytes, 5u);
  ASSERT_TRUE(WaitFor(p.server.Fd(), POLLIN));
  std::string got;
  auto r = p.server.ReadAvailable(got);
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(r.WouldBlock);
  EXPECT_FALSE(r.Closed);

  p.client.ShutdownSend();
  ASSERT_TRUE(WaitFor(p.server.Fd(), POLLIN));
  got.clear();
  r = p.server.ReadAvailable(got);
  EXPECT_TRUE(r.Closed);
  EXPECT_TRUE(got.empty());
}

TEST(Socket, SendReportsWouldBlockWhenThePeerDoesNotRead) {
  Pair p = Connected();
  const std::string block(1 << 20, 'x');
  size_t total = 0;
  TTcpSocket::TIoResult r;
  for (int i = 0; i < 256 && !r.WouldBlock; ++i) {
    r = p.client.Send(block);
    total += r.Bytes;
  }
  EXPECT_TRUE(r.WouldBlock);
  EXPECT_LT(r.Bytes, block.size());
  EXPECT_GT(total, 0u);
}

TEST(Socket, SendToAClosedPeerRaisesInsteadOfKillingTheProcess) {
  Pair p = Connected();
  p.server.Close();
  std::string error;
  // The first send may still be accepted; the reset arrives with a later one.
  for (int i = 0; i < 50 && error.empty(); ++i) {
    try {
      p.client.Send(std::string(65536, 'x'));
    } catch (const std::system_error& e) {
      error = e.what();
    }
    WaitFor(p.client.Fd(), POLLIN, 10);
  }
  EXPECT_EQ(error.rfind("send(127.0.0.1:" + std::to_string(p.listener.LocalPort()) + "): ", 0), 0u)
      << error;
}

TEST(Socket, ErrorsNameTheCallAndTheAddress) {
  TTcpSocket first = TTcpSocket::Listen("127.0.0.1", 0);
  const std::string port = std::to_string(first.LocalPort());
  EXPECT_EQ(ErrorText([&] { TTcpSocket::Listen("127.0.0.1", first.LocalPort()); }),
            "bind(127.0.0.1:" + port + "): Address already in use");
  EXPECT_EQ(ErrorText([] { TTcpSocket::Listen("300.1.2.3", 0); }),
            "bind(300.1.2.3:0): Invalid argument");

  // Nobody listens on a port that was just freed: the attempt ends refused.
  uint16_t freed;
  {
    TTcpSocket probe = TTcpSocket::Listen("127.0.0.1", 0);
    freed = probe.LocalPort();
  }
  std::string refused;
  try {
    TTcpSocket s = TTcpSocket::Connect("127.0.0.1", freed);
    ASSERT_TRUE(WaitFor(s.Fd(), POLLOUT));
    s.CompleteConnect();
  } catch (const std::system_error& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused, "connect(127.0.0.1:" + std::to_string(freed) + "): Connection refused");
}

TEST(Socket, ConnectResolvesHostNames) {
  TTcpSocket listener = TTcpSocket::Listen("127.0.0.1", 0);
  TTcpSocket client = TTcpSocket::Connect("localhost", listener.LocalPort());
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
  ASSERT_TRUE(WaitFor(client.Fd(), POLLOUT));
  EXPECT_NO_THROW(client.CompleteConnect());
  // The one resolver (UDP uses it too) answers in network byte order.
  EXPECT_EQ(ResolveIPv4("10.1.2.3", 0), htonl(0x0A010203u));
  EXPECT_EQ(ResolveIPv4("localhost", 0), htonl(INADDR_LOOPBACK));
}

}  // namespace
}  // namespace qw
