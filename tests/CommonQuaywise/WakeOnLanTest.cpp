#include "CommonQuaywise/WakeOnLan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"

namespace qw {
namespace {

WakeOnLanPacket Expected(std::array<uint8_t, 6> mac) {
  WakeOnLanPacket p;
  for (size_t i = 0; i < 6; ++i) p[i] = 0xFF;
  for (size_t i = 6; i < p.size(); ++i) p[i] = mac[(i - 6) % 6];
  return p;
}

TEST(WakeOnLan, BuildsThePacketFromTheMacText) {
  const std::array<uint8_t, 6> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(BuildWakeOnLanPacket("00-11-22-33-44-55"), Expected(mac));
  EXPECT_EQ(BuildWakeOnLanPacket("00:11:22:33:44:55"), Expected(mac));
  EXPECT_EQ(BuildWakeOnLanPacket("  00.11.22.33.44.55\r\n"), Expected(mac));
  EXPECT_EQ(BuildWakeOnLanPacket("0a-Bc-zz-33-44-55"), Expected({0x0A, 0xBC, 0, 0x33, 0x44, 0x55}));
  EXPECT_EQ(BuildWakeOnLanPacket("001122334455"), Expected({}));
  EXPECT_EQ(BuildWakeOnLanPacket(""), Expected({}));
}

class WakeOnLanSend : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(receiver_.Valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(receiver_.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    target_.address = "127.0.0.1";
    target_.port = ntohs(addr.sin_port);
  }

  std::vector<uint8_t> Receive() {
    pollfd p{receiver_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(receiver_.Get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  UniqueFd receiver_;
  WakeOnLanTarget target_;
};

TEST_F(WakeOnLanSend, SendsTheSameBytesOnce) {
  SendWakeOnLan("00-11-22-33-44-55", target_);
  const auto expected = Expected({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(Receive(), std::vector<uint8_t>(expected.begin(), expected.end()));
}

TEST_F(WakeOnLanSend, SendsThroughTheGivenAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to an adapter needs root";
  target_.device = "lo";
  SendWakeOnLan("AA-BB-CC-DD-EE-FF", target_);
  EXPECT_EQ(Receive().size(), 102u);
  target_.device = "no-such-adapter0";
  EXPECT_THROW(SendWakeOnLan("AA-BB-CC-DD-EE-FF", target_), std::system_error);
}

TEST_F(WakeOnLanSend, RefusesAnAddressThatIsNotIPv4) {
  target_.address = "localhost";
  EXPECT_THROW(SendWakeOnLan("00-11-22-33-44-55", target_), std::invalid_argument);
}

}  // namespace
}  // namespace qw
