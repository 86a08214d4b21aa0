// The session registry: indexes, stable handles and the lookups by key.
#include "sessions/ConnectionManager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "sessions/GatewayLinks.h"
#include "sessions/WebServerSwitch.h"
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
  ServerLockGuard lock(ServerLock());  // the caller holds it for the manager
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
  ServerLockGuard lock(ServerLock());  // the caller holds it for the manager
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
  ServerLockGuard lock(ServerLock());  // the caller holds it for the manager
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
  class Web : public TWebServerSwitch {
   public:
    bool Running() override { return started; }
    void StartIfNeeded() override { started = true; }
    bool started = false;
  };
  auto web = std::make_shared<Web>();
  TScopedHook<TWebServerSwitch> webSwitch(WebServerSwitch, web);
  TConnectionManager m(nullptr);
  m.SetServers(std::make_unique<FakeServer>(1812, true, calls),
               std::make_unique<FakeServer>(1813, false, calls),
               std::make_unique<FakeServer>(9392, false, calls));
  m.SetActive(true);
  EXPECT_EQ(calls, (std::vector<std::string>{"1812 on", "1813 on", "9392 on"}));
  EXPECT_TRUE(web->started);
  EXPECT_NE(test::ReadFile(data.File(kErrorLogName)).find("Error opening 1812 UDP port !"),
            std::string::npos);
}

// The portal's status line of each kind of session, at 09:00 + minutes in.
TEST(ConnectionManagerTest, WebStatusLineOfEachNavigationMode) {
  ServerLockGuard lock(ServerLock());  // the caller holds it for the manager
  test::ScopedDataFolder data;
  std::filesystem::copy_file(std::string(QW_SOURCE_DIR_PATH) + "/data/language.txt",
                             data.File(kLanguageFileName));
  ASSERT_TRUE(LoadLanguage(kLanguageItalian));
  ServerConfig.Set(std::make_unique<TServerConfig>());
  ServerConfig->InExhaustionThresholdCredit = Money::FromDouble(0.25);
  ServerConfig->InExhaustionThresholTraffic = 1000;
  ServerConfig->InExhaustionThresholTime = 2.0 / 1440;
  TFormatSettings fs;
  fs.CurrencyString = "$";
  SetFormatSettings(fs);
  const TDateTime start = EncodeDate(2026, 12, 14) + EncodeTime(9, 0, 0, 0);
  test::VirtualClock clock(start);
  class Portal : public TPortalLink {
   public:
    int32_t PageLanguage() override { return kLanguageEnglish; }  // the page's, not the server's
    bool LanRunning() override { return false; }
    std::string LanAddress() override { return ""; }
  };
  TScopedHook<TPortalLink> portal(PortalLink, std::make_shared<Portal>());
  TConnectionManager m(nullptr);
  EXPECT_EQ(m.GetWebStatusText(-1), "00.00.00;0;0");
  EXPECT_EQ(m.GetWebStatusText(0), "00.00.00;0;0");

  struct Case {
    const char* what;
    int mode;
    double balance, cost, hourly;
    TDateTime available;
    int64_t availableKB, bytes;
    double minutesIn;
    bool showTime, recharge;
    std::string expected;
  } cases[] = {
      {"post-paid", 0, 0, 1.5, 0, 0, 0, 0, 5, false, false, "09.05.00;09.00.00;Cost : &#36 1.50;"},
      {"prepaid", 1, 10, 2.25, 3, 0, 0, 0, 5, false, false,
       "09.05.00;09.00.00;Cost : &#36 2.25;Balance : &#36 7.75"},
      {"prepaid, low", 1, 2.4, 2.25, 3, 0, 0, 0, 5, false, false,
       "09.05.00;09.00.00;Cost : &#36 2.25;Balance : &#36 0.15E"},
      {"prepaid, time shown", 1, 10, 2.5, 3, 0, 0, 0, 5, true, false,
       "09.05.00;09.00.00;Cost : &#36 2.50;Time available : 2:30:00"},
      {"recharging", 1, 10, 0, 3, 0, 0, 0, 5, false, true, "09.05.00;09.00.00;;"},
      {"traffic", 2, 0, 0, 0, 0, 4096, 2048 * 1024, 5, false, false,
       "09.05.00;09.00.00;Traffic used : 2.00 MB;Remaining : 2.00 MB"},
      {"traffic, low", 2, 0, 0, 0, 0, 2548, 2048 * 1024, 5, false, false,
       "09.05.00;09.00.00;Traffic used : 2.00 MB;Remaining : 0.49 MBE"},
      {"time", 4, 0, 0, 0, 60.0 / 1440, 0, 0, 15, false, false, "09.15.00;09.00.00;;00.45.00"},
      {"time, low", 4, 0, 0, 0, 60.0 / 1440, 0, 0, 59, false, false,
       "09.59.00;09.00.00;;00.01.00E"},
      {"time, days", 4, 0, 0, 0, 2.5, 0, 0, 25 * 60, false, false, "10.00.00;09.00.00;;1:11.00.00"},
      {"free", 5, 0, 0, 0, 0, 0, 0, 75, false, false, "10.15.00;09.00.00;;"},
  };
  for (const Case& c : cases) {
    clock.Set(start);
    auto s = std::make_unique<TConnectedUser>();
    s->NavigationMode = static_cast<uint8_t>(c.mode);
    s->Balance = Money::FromDouble(c.balance);
    s->Cost = Money::FromDouble(c.cost);
    s->Rate.HourlyCost = Money::FromDouble(c.hourly);
    s->AvailableTime = c.available;
    s->AvailableKB = c.availableKB;
    s->TrafficoGeneratoByte = c.bytes;
    s->RechargeMode = c.recharge;
    s->SessionStart = start;
    ServerConfig->ShowRemainingTime = c.showTime;
    int index = m.Add(std::move(s));
    clock.AddSeconds(c.minutesIn * 60);
    EXPECT_EQ(m.GetWebStatusText(index), c.expected) << c.what;
    m.Remove(index);
  }
  // A flat period shows its end date.
  auto flat = std::make_unique<TConnectedUser>();
  flat->NavigationMode = 3;
  flat->FlatEndDate = EncodeDate(2026, 12, 31);
  flat->SessionStart = start;
  clock.Set(start);
  int index = m.Add(std::move(flat));
  EXPECT_EQ(m.GetWebStatusText(index),
            "09.00.00;09.00.00;Expires on : " + DateToStr(EncodeDate(2026, 12, 31)) + ";");
  SetFormatSettings(TFormatSettings());
  ServerConfig.Reset();
}

}  // namespace
}  // namespace qw
