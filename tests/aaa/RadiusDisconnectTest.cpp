#include "aaa/RadiusDisconnect.h"

#include <arpa/inet.h>

#include <array>

#include <gtest/gtest.h>

#include "aaa/RadiusPacket.h"
#include "datastore/dmDBCommon.h"
#include "platform/UdpSocket.h"
#include "sessions/LocationsManager.h"
#include "support/DataFolder.h"
#include "support/EmbeddedDatabase.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

// Two locations on loopback: a generic router and one whose device wants the address.
class RadiusDisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.Connect());
    database_.AddLocation(1, "generic", false, true, "nas.test", 3);
    database_.AddLocation(2, "coova", false, true, "nas.test", 2);
    locations_ = std::make_unique<TLocationsManager>(
        &*dmDBCommon, "127.0.0.1", [] { return std::string("127.0.0.1"); },
        [](const std::string&) { return std::string("127.0.0.1"); });
  }

  std::optional<TRadiusPacket> Received() {
    std::array<uint8_t, 4096> in;
    auto d = nas_.ReceiveWithin(in.data(), in.size(), 1s);
    if (!d) return std::nullopt;
    EXPECT_EQ(CheckRadiusDatagram(in.data(), d->Size), TRadiusMalformed::kNone);
    return TRadiusPacket::CreateReceived({}, in.data(), d->Size);
  }

  test::ScopedDataFolder data_;
  test::ScopedEmbeddedDatabase database_{data_};
  std::unique_ptr<TLocationsManager> locations_;
  TUdpSocket nas_ = TUdpSocket::Bind("127.0.0.1", 0);
  TRadiusSecret secret_{"nas secret"};
};

TEST_F(RadiusDisconnectTest, RequestIsSignedAndCarriesTheAddressWhereTheDeviceWantsIt) {
  for (auto [nas, withAddress] : {std::pair{"GENERIC", false}, std::pair{"coova", true}}) {
    TDisconnectRequest r{nas, "PREPAIDTICKET1234", "10.5.50.7", "", ""};
    ASSERT_TRUE(SendRadiusDisconnect(r, *locations_, secret_.Text(), nas_.LocalPort()));
    auto p = Received();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetCode(), kDisconnectRequest);
    EXPECT_LT(p->GetIdentifier(), 255);
    EXPECT_EQ(p->StringAttribute(kUserName), "PREPAIDTICKET1234");
    // RFC 5176: the request authenticator as in accounting.
    TRadiusAuthenticator expected = RadiusAuthenticatorOver(p->Bytes(), {}, secret_);
    EXPECT_EQ(expected, p->GetAuthenticator());
    EXPECT_TRUE(p->HasMessageAuthenticator());
    EXPECT_TRUE(p->CheckMessageAuthenticator({}, secret_));
    EXPECT_FALSE(p->StringAttribute(kAcctSessionId));
    TRadiusAttribute a;
    EXPECT_EQ(p->FindAttribute(kFramedIpAddress, a) == 0, withAddress) << nas;
    if (withAddress) {
      EXPECT_EQ(a.GetAddress(), inet_addr("10.5.50.7"));
    }
  }
}

// The access server's own session, named by its id, at the address it asked from.
TEST_F(RadiusDisconnectTest, ASessionIdEndsThatSessionAtTheAddressGiven) {
  TUdpSocket other = TUdpSocket::Bind("127.0.0.2", nas_.LocalPort());
  TDisconnectRequest r{"generic", "ann", "10.5.50.8", "80000007", "127.0.0.2"};
  ASSERT_TRUE(SendRadiusDisconnect(r, *locations_, secret_.Text(), nas_.LocalPort()));
  EXPECT_FALSE(Received());  // not at the location's address
  std::array<uint8_t, 4096> in;
  auto d = other.ReceiveWithin(in.data(), in.size(), 5s);
  ASSERT_TRUE(d);
  TRadiusPacket p = TRadiusPacket::CreateReceived({}, in.data(), d->Size);
  EXPECT_EQ(p.GetCode(), kDisconnectRequest);
  EXPECT_EQ(p.StringAttribute(kUserName), "ann");
  EXPECT_EQ(p.StringAttribute(kAcctSessionId), "80000007");
  EXPECT_EQ(RadiusAuthenticatorOver(p.Bytes(), {}, secret_), p.GetAuthenticator());
  EXPECT_TRUE(p.CheckMessageAuthenticator({}, secret_));
}

TEST_F(RadiusDisconnectTest, UnknownLocationSendsNothing) {
  TDisconnectRequest r{"elsewhere", "bob", "10.0.0.1", "", ""};
  EXPECT_FALSE(SendRadiusDisconnect(r, *locations_, secret_.Text(), nas_.LocalPort()));
  EXPECT_FALSE(Received());
}

}  // namespace
}  // namespace qw
