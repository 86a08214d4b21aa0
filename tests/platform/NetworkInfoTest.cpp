#include "platform/NetworkInfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

// A resolv.conf as systemd-resolved writes it, plus the oddities a hand-made one has.
constexpr const char* kStubResolvConf =
    "# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
    "nameserver 127.0.0.53\n"
    "options edns0 trust-ad\n"
    "search lan\n";
constexpr const char* kUpstreamResolvConf =
    "nameserver 192.168.1.1\n"
    "nameserver fe80::1%eth0\n"
    "nameserver 9.9.9.9\n"
    "nameserver 1.1.1.1\n";

TEST(NetworkInfo, ParsesTheIPv4NameserversInOrder) {
  EXPECT_EQ(ParseResolvConfServers("; comment\n"
                                   "nameserver 10.0.0.2\n"
                                   "  nameserver\t10.0.0.3  # trailing\n"
                                   "nameserver ::1\n"
                                   "nameserver not-an-address\n"
                                   "nameserver\n"
                                   "#nameserver 10.0.0.9\n"
                                   "nameservers 10.0.0.8\n"
                                   "nameserver 127.0.0.1"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "127.0.0.1"}));
  EXPECT_TRUE(IsLoopbackIPv4("127.0.0.53"));
  EXPECT_TRUE(IsLoopbackIPv4("127.255.0.1"));
  EXPECT_FALSE(IsLoopbackIPv4("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackIPv4("localhost"));
}

TEST(NetworkInfo, ALoopbackStubIsReplacedByTheUpstreamServers) {
  test::TempDir dir;
  test::WriteFile(dir / "resolv.conf", kStubResolvConf);
  test::WriteFile(dir / "upstream.conf", kUpstreamResolvConf);
  EXPECT_EQ(GetDnsServers(dir / "resolv.conf", dir / "upstream.conf"),
            (std::vector<std::string>{"192.168.1.1", "9.9.9.9", "1.1.1.1"}));
  // No upstream list: a stub alone gives nothing usable.
  EXPECT_TRUE(GetDnsServers(dir / "resolv.conf", dir / "missing.conf").empty());
  // Other servers beside a stub are kept when there is no upstream list.
  test::WriteFile(dir / "mixed.conf", "nameserver 127.0.0.1\nnameserver 10.1.1.1\n");
  EXPECT_EQ(GetDnsServers(dir / "mixed.conf", dir / "missing.conf"),
            (std::vector<std::string>{"10.1.1.1"}));
}

TEST(NetworkInfo, WithoutAStubTheMainFileIsUsed) {
  test::TempDir dir;
  test::WriteFile(dir / "resolv.conf", "nameserver 10.0.0.2\nnameserver 10.0.0.3\n");
  test::WriteFile(dir / "upstream.conf", kUpstreamResolvConf);
  EXPECT_EQ(GetDnsServers(dir / "resolv.conf", dir / "upstream.conf"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(GetDnsServers(dir / "missing", dir / "missing").empty());
}

}  // namespace
}  // namespace qw

namespace qw {
namespace {

// In a network namespace of a thread of its own: only loopback, then a veth pair (the
// kind of adapter every kernel here has) with an address on one end.
TEST(NetworkInfo, FirstAdapterAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!FindExecutable("ip")) GTEST_SKIP() << "ip is not installed (package iproute2)";
  std::string withLoopbackOnly = "unset", withDummy = "unset";
  const std::string failure = test::InPrivateNetwork([&] {
    RunProcess({"ip", "link", "set", "lo", "up"});
    withLoopbackOnly = FirstAdapterIPv4();
    RunProcess({"ip", "link", "add", "qwv0", "type", "veth", "peer", "name", "qwv1"});
    RunProcess({"ip", "addr", "add", "10.9.8.7/24", "dev", "qwv0"});
    RunProcess({"ip", "link", "set", "qwv0", "up"});
    withDummy = FirstAdapterIPv4();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(withLoopbackOnly, "");
  EXPECT_EQ(withDummy, "10.9.8.7");
}

}  // namespace
}  // namespace qw
