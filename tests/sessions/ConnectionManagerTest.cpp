// The session registry: indexes, stable handles and the lookups by key.
#include "sessions/ConnectionManager.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

std::unique_ptr<TConnectedUser> Session(int32_t idUser, const std::string& ip,
                                        const std::string& mac, uint8_t octet,
                                        const std::string& login, int32_t workstation) {
  auto s = std::make_unique<TConnectedUser>();
  s->IDUser = idUser;
  s->IP = ip;
  s->MACAddress = mac;
  s->HostOctet = octet;
  s->Login = login;
  s->IDWorkstation = workstation;
  return s;
}

TEST(ConnectionManagerTest, LookupsFollowTheListThroughRemovalsAndKeyChanges) {
  TConnectionManager m(nullptr);
  m.Add(Session(1, "192.168.1.10", "00-1a-2b-3c-4d-5e", 10, "Ada", 101));
  m.Add(Session(2, "192.168.1.11", "00-1A-2B-3C-4D-5F", 11, "bob", 102));
  const TSessionHandle carol = m.HandleAt(m.Add(Session(3, "10.0.0.3", "", 0, "carol", 103)));
  // Two sessions share an address: the first in list order answers.
  m.Add(Session(4, "192.168.1.11", "", 0, "dave", 104));

  EXPECT_EQ(m.IndexOfUser(2), 1);
  EXPECT_EQ(m.IndexOfWorkstation(103), 2);
  EXPECT_EQ(m.IndexOfLogin("ADA"), 0);
  EXPECT_EQ(m.IndexOfIP("192.168.1.11"), 1);
  EXPECT_EQ(m.IndexOfMAC({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), 0);
  EXPECT_EQ(m.IndexOfMACText("00:1a:2b:3c:4d:5f"), 1);
  EXPECT_EQ(m.IndexOfHostOctet(11), 1);
  EXPECT_EQ(m.IndexOfHostOctet(0), -1) << "octet 0 is no device";
  EXPECT_EQ(m.IndexOfIP("192.168.1.99"), -1);
  EXPECT_EQ(m.IndexOfMACText(""), -1);

  // Removing the first moves everyone up; handles keep pointing at their sessions.
  m.Remove(0);
  EXPECT_EQ(m.IndexOfUser(1), -1);
  EXPECT_EQ(m.IndexOfLogin("ada"), -1);
  EXPECT_EQ(m.IndexOfMACText("00-1A-2B-3C-4D-5E"), -1);
  EXPECT_EQ(m.IndexOfUser(2), 0);
  EXPECT_EQ(m.IndexOfHandle(carol), 1);
  EXPECT_EQ(m.FindByHandle(carol)->IDUser, 3);

  m.Remove(0);  // bob: dave now answers for the shared address
  EXPECT_EQ(m.IndexOfIP("192.168.1.11"), 1);
  EXPECT_EQ(m.SessionIDOfUser(4), 0);

  // A key changed in place is found under its new value once reindexed.
  m.Session(1).IP = "192.168.1.50";
  m.Session(1).HostOctet = 50;
  m.Reindex(1);
  EXPECT_EQ(m.IndexOfIP("192.168.1.11"), -1);
  EXPECT_EQ(m.IndexOfIP("192.168.1.50"), 1);
  EXPECT_EQ(m.IndexOfHostOctet(50), 1);

  m.Remove(m.IndexOfHandle(carol));
  EXPECT_EQ(m.FindByHandle(carol), nullptr);
  EXPECT_EQ(m.IndexOfHandle(carol), -1);
  EXPECT_EQ(m.Count(), 1);
}

TEST(ConnectionManagerTest, LocationLookupNeedsTheKindAndTheNasIdentifier) {
  TConnectionManager m(nullptr);
  auto wired = Session(1, "10.1.1.5", "", 0, "a", 1);
  auto remote = Session(2, "10.1.1.5", "", 0, "b", 2);
  remote->ConncectionType = 3;
  remote->NASIdentifier = "Cafe-1";
  m.Add(std::move(wired));
  m.Add(std::move(remote));
  EXPECT_EQ(m.IndexOfLocationIP("CAFE-1", "10.1.1.5"), 1);
  EXPECT_EQ(m.IndexOfLocationIP("cafe-2", "10.1.1.5"), -1);
  EXPECT_EQ(m.IndexOfLocationIP("cafe-1", "10.1.1.6"), -1);
}

TEST(ConnectionManagerTest, AConsoleOrderOpensTheRoadByIdOnceAndForAWhile) {
  test::VirtualClock clock(EncodeDateTime({2026, 3, 14, 10, 0, 0, 0}));
  TConnectionManager m(nullptr);
  m.OrderForcedLogin(7, 42);
  EXPECT_FALSE(m.TakeForcedLoginOrder(8, 42)) << "another workstation";
  EXPECT_FALSE(m.TakeForcedLoginOrder(7, 43)) << "another customer";
  EXPECT_TRUE(m.TakeForcedLoginOrder(7, 42));
  EXPECT_FALSE(m.TakeForcedLoginOrder(7, 42)) << "used once";
  m.OrderForcedLogin(7, 42);
  clock.AddSeconds(121);
  EXPECT_FALSE(m.TakeForcedLoginOrder(7, 42)) << "expired";
}

class FakeServer : public TSwitchableServer {
 public:
  FakeServer(uint16_t port, bool fails, std::vector<std::string>& calls)
      : port_(port), fails_(fails), calls_(calls) {}
  void SetActive(bool active) override {
    calls_.push_back(std::to_string(port_) + (active ? " on" : " off"));
    if (fails_) throw std::runtime_error("in use");
  }
  uint16_t Port() const override { return port_; }

 private:
  uint16_t port_;
  bool fails_;
  std::vector<std::string>& calls_;
};

TEST(ConnectionManagerTest, APortThatCannotOpenIsLoggedAndTheOthersStillSwitch) {
  test::ScopedDataFolder data;
  std::vector<std::string> calls;
  bool webStarted = false;
  TConnectionManager::Hooks hooks;
  hooks.startWebServer = [&] { webStarted = true; };
  TConnectionManager m(nullptr, hooks);
  m.SetServers(std::make_unique<FakeServer>(1812, true, calls),
               std::make_unique<FakeServer>(1813, false, calls),
               std::make_unique<FakeServer>(9392, false, calls));
  m.SetActive(true);
  EXPECT_EQ(calls, (std::vector<std::string>{"1812 on", "1813 on", "9392 on"}));
  EXPECT_TRUE(webStarted);
  EXPECT_NE(test::ReadFile(data.File(kErrorLogName)).find("Error opening 1812 UDP port !"),
            std::string::npos);
}

}  // namespace
}  // namespace qw
