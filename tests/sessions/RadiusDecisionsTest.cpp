// The RADIUS decisions on decoded requests: the limits an accept carries, the redirection
// URL's bounds, and which session an accounting request may act on.
#include "sessions/RadiusDecisions.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerLock.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"

namespace qw {
namespace {

TEST(RadiusDecisionsTest, AcceptLimitsFollowTheNavigationModeAndTheDevice) {
  struct Row {
    const char* what;
    uint8_t mode;
    int32_t deviceType;
    std::function<void(TConnectedUser&)> set;
    std::optional<uint32_t> sessionTimeout;
    std::optional<uint32_t> chilli;
    std::optional<uint32_t> mikrotik;
    std::optional<uint32_t> mikrotikGigawords;
  };
  const Row rows[] = {
      {"prepaid 2.00 at 1.00 an hour",
       1,
       0,
       [](TConnectedUser& s) {
         s.Balance = Money::FromDouble(2.0);
         s.Rate.HourlyCost = Money::FromDouble(1.0);
       },
       7200,
       {},
       {},
       {}},
      // The login's connection charge of 1.00 already taken, at 3.00 an hour: the
      // residual credit decides, not the starting balance.
      {"prepaid 1.03 after a connection charge of 1.00",
       1,
       0,
       [](TConnectedUser& s) {
         s.Balance = Money::FromDouble(1.03);
         s.Cost = Money::FromDouble(1.0);
         s.Rate.HourlyCost = Money::FromDouble(3.0);
       },
       36,
       {},
       {},
       {}},
      {"ticket of 1.50 after a connection charge of 1.00",
       1,
       0,
       [](TConnectedUser& s) {
         s.UserType = 1;
         s.Balance = Money::FromDouble(1.5);
         s.Cost = Money::FromDouble(1.0);
         s.Rate.HourlyCost = Money::FromDouble(3.0);
       },
       600,
       {},
       {},
       {}},
      {"prepaid whose charge took more than it had",
       1,
       0,
       [](TConnectedUser& s) {
         s.Balance = Money::FromDouble(0.5);
         s.Cost = Money::FromDouble(1.0);
         s.Rate.HourlyCost = Money::FromDouble(3.0);
       },
       0,
       {},
       {},
       {}},
      {"time allowance of half a day",
       4,
       0,
       [](TConnectedUser& s) { s.AvailableTime = 0.5; },
       43200,
       {},
       {},
       {}},
      {"flat period ending in three days",
       3,
       0,
       [](TConnectedUser& s) { s.FlatEndDate = Now() + 3; },
       86340,
       {},
       {},
       {}},
      {"flat period ending in an hour",
       3,
       0,
       [](TConnectedUser& s) { s.FlatEndDate = Now() + 1.0 / 24; },
       3600,
       {},
       {},
       {}},
      {"2^32 bytes at a two-word device",
       2,
       2,
       [](TConnectedUser& s) { s.AvailableKB = 4194304; },
       {},
       {},
       0,
       1},
      {"2^32 bytes elsewhere",
       2,
       0,
       [](TConnectedUser& s) { s.AvailableKB = 4194304; },
       {},
       4294967295u,
       {},
       {}},
      {"2^32 + 5 KB at a two-word device",
       2,
       2,
       [](TConnectedUser& s) { s.AvailableKB = 4194309; },
       {},
       {},
       5120,
       1},
      {"free", 5, 0, [](TConnectedUser&) {}, {}, {}, {}, {}},
      {"post-paid", 0, 0, [](TConnectedUser&) {}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    TConnectedUser s;
    s.NavigationMode = row.mode;
    row.set(s);
    TRadiusAnswer a;
    TRadiusDecisions::AddAcceptLimits(s, row.deviceType, a);
    if (row.mode == 3 && row.sessionTimeout && *row.sessionTimeout != 86340) {
      ASSERT_TRUE(a.SessionTimeout) << row.what;
      EXPECT_NEAR(*a.SessionTimeout, *row.sessionTimeout, 2) << row.what;
    } else {
      EXPECT_EQ(a.SessionTimeout, row.sessionTimeout) << row.what;
    }
    EXPECT_EQ(a.ChilliSpotMaxTotalOctets, row.chilli) << row.what;
    EXPECT_EQ(a.MikrotikTotalLimit, row.mikrotik) << row.what;
    EXPECT_EQ(a.MikrotikTotalLimitGigawords, row.mikrotikGigawords) << row.what;
    EXPECT_EQ(a.IdleTimeout, 300u) << row.what;  // DisconnectMinutes 5 without a configuration
    EXPECT_EQ(a.AcctInterimInterval, 60u) << row.what;
    EXPECT_EQ(a.ReplyMessage, "Login successfully !") << row.what;
  }
}

TEST(RadiusDecisionsTest, RedirectionURLEncodesTheLoginAndFitsOneVendorAttribute) {
  EXPECT_EQ(TRadiusDecisions::RedirectionURL("10.0.0.1", "ann o&b"),
            "http://10.0.0.1/LoginOK.htm?Username=ann%20o%26b");
  // A login of escapes only: cut before the escape that would not fit whole.
  const std::string url = TRadiusDecisions::RedirectionURL("10.0.0.1", std::string(200, '&'));
  EXPECT_LE(url.size(), 247u);
  EXPECT_GT(url.size(), 244u);
  const size_t query = url.find("Username=") + 9;
  EXPECT_EQ((url.size() - query) % 3, 0u) << url;
  EXPECT_TRUE(url.ends_with("%26")) << url;
}

class RadiusAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<TConnectedUser>();
    s->Login = "Ann";
    s->ConncectionType = 3;
    s->NASIdentifier = "Site-A";
    s->AcctSessionId = "80000001";
    s->NavigationMode = 2;
    s->AvailableKB = 1000;
    s->LastSeen = 1.0;
    ServerLockGuard lock(ServerLock());
    manager_.Add(std::move(s));
    // A workstation session of a customer with the same login.
    auto wired = std::make_unique<TConnectedUser>();
    wired->Login = "bob";
    wired->ConncectionType = 0;
    manager_.Add(std::move(wired));
  }
  TRadiusRequestData Request(uint32_t status, const std::string& user = "ann",
                             const std::string& nas = "SITE-A",
                             const std::string& session = "80000001") {
    TRadiusRequestData r;
    r.Code = 4;
    r.AcctStatusType = status;
    r.UserName = user;
    r.NASIdentifier = nas;
    r.AcctSessionId = session;
    return r;
  }
  using TKind = TRadiusAnswer::TKind;
  TConnectionManager manager_{nullptr};
};

TEST_F(RadiusAccountingTest, InterimUpdateTakesTheTotalsAndTellsChangedLimitsOnce) {
  TRadiusRequestData r = Request(3);
  r.AcctInputGigawords = 1;
  r.AcctInputOctets = 10;
  r.AcctOutputOctets = 20;
  TConnectedUser& s = manager_.Session(0);
  s.LimitsChanged = true;
  TRadiusAnswer a = manager_.RadiusAccountingRequestReceived(r);
  EXPECT_EQ(a.Kind, TKind::kAccountingResponse);
  EXPECT_EQ(s.TrafficoGeneratoByte, (int64_t{1} << 32) + 30);
  EXPECT_GT(s.LastSeen, 1.0);
  EXPECT_EQ(a.ChilliSpotMaxTotalOctets, 1024000u);
  EXPECT_FALSE(s.LimitsChanged);
  // The next one carries no limits; without both octet counters the traffic stays.
  r.AcctOutputOctets.reset();
  a = manager_.RadiusAccountingRequestReceived(r);
  EXPECT_EQ(a.Kind, TKind::kAccountingResponse);
  EXPECT_FALSE(a.ChilliSpotMaxTotalOctets);
  EXPECT_EQ(s.TrafficoGeneratoByte, (int64_t{1} << 32) + 30);
}

TEST_F(RadiusAccountingTest, OnlyTheSessionOfTheSameLocationIsActedOn) {
  struct Row {
    const char* what;
    TRadiusRequestData request;
    TKind expected;
  };
  TRadiusRequestData noStatus = Request(3);
  noStatus.AcctStatusType.reset();
  TRadiusRequestData noSession = Request(1);
  noSession.AcctSessionId.reset();
  TRadiusRequestData noNas = Request(3);
  noNas.NASIdentifier.reset();
  const Row rows[] = {
      {"another location", Request(3, "ann", "Site-B"), TKind::kNone},
      {"another session id", Request(3, "ann", "SITE-A", "80000002"), TKind::kNone},
      {"no NAS-Identifier", noNas, TKind::kNone},
      {"a workstation session of that login", Request(1, "bob"), TKind::kNone},
      {"no status", noStatus, TKind::kNone},
      {"no Acct-Session-Id", noSession, TKind::kNone},
      {"Stop of another location: answered, nothing closed", Request(2, "ann", "Site-B"),
       TKind::kAccountingResponse},
      {"Accounting-On", Request(7), TKind::kAccountingResponse},
      {"Start", Request(1, "ANN"), TKind::kAccountingResponse},
  };
  for (const Row& row : rows) {
    TRadiusRequestData r = row.request;
    r.AcctInputOctets = 5;
    r.AcctOutputOctets = 5;
    EXPECT_EQ(manager_.RadiusAccountingRequestReceived(r).Kind, row.expected) << row.what;
    EXPECT_EQ(manager_.Count(), 2) << row.what;
    EXPECT_EQ(manager_.Session(0).TrafficoGeneratoByte, 0) << row.what;
  }
  // Start takes the login as the access server sent it; the lookups follow.
  EXPECT_EQ(manager_.Session(0).Login, "ANN");
  EXPECT_EQ(manager_.IndexOfLogin("ann"), 0);
}

// The login's first session in list order is not always the access server's: a workstation
// session and another location's come first here, and the request still finds its own.
TEST_F(RadiusAccountingTest, TheSessionIsFoundBehindOtherSessionsOfItsLogin) {
  ServerLockGuard lock(ServerLock());
  auto remote = [](const char* nas) {
    auto s = std::make_unique<TConnectedUser>();
    s->Login = "carl";
    s->ConncectionType = 3;
    s->NASIdentifier = nas;
    s->AcctSessionId = "90000001";
    return s;
  };
  auto wired = std::make_unique<TConnectedUser>();
  wired->Login = "Carl";
  manager_.Add(std::move(wired));
  manager_.Add(remote("Site-B"));
  const int own = manager_.Add(remote("Site-A"));
  TRadiusRequestData r = Request(3, "CARL", "site-a", "90000001");
  r.AcctInputOctets = 7;
  r.AcctOutputOctets = 8;
  EXPECT_EQ(manager_.RadiusAccountingRequestReceived(r).Kind, TKind::kAccountingResponse);
  EXPECT_EQ(manager_.Session(own).TrafficoGeneratoByte, 15);
  EXPECT_EQ(manager_.Session(own - 1).TrafficoGeneratoByte, 0);
  EXPECT_EQ(manager_.Session(own - 2).TrafficoGeneratoByte, 0);
}

// The conversion kept per minute gives what the conversion itself gives, seconds included.
TEST(RadiusPeerMemory, UnixSecondsAreTheConversionsOwn) {
  TRadiusPeerMemory peers;
  for (const CivilDateTime& c :
       {CivilDateTime{2026, 3, 14, 10, 0, 0, 0}, CivilDateTime{2026, 3, 14, 10, 0, 59, 999},
        CivilDateTime{2026, 3, 14, 10, 1, 1, 0}, CivilDateTime{2026, 3, 29, 1, 59, 30, 0},
        CivilDateTime{2026, 3, 29, 3, 0, 5, 0}, CivilDateTime{2026, 10, 25, 2, 30, 17, 0},
        CivilDateTime{2026, 12, 31, 23, 59, 59, 0}}) {
    const TDateTime local = EncodeDateTime(c);
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(peers.UnixSeconds(local), static_cast<int64_t>(LocalDateTimeToUnix(local)))
          << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST_F(RadiusAccountingTest, ARequestOlderThanTheLastOrFromAnEarlierSessionHasNoEffect) {
  TRadiusPeerMemory peers;
  TConnectedUser& s = manager_.Session(0);
  s.SessionStart = Now() - 600 / kSecondsPerDay;  // open for ten minutes
  auto interim = [&](uint32_t sessionTime, uint32_t eventTimestamp, uint32_t octets) {
    TRadiusRequestData r = Request(3);
    r.Peers = &peers;
    r.AcctSessionTime = sessionTime;
    r.EventTimestamp = eventTimestamp;
    r.AcctInputOctets = octets;
    r.AcctOutputOctets = 0;
    return manager_.RadiusAccountingRequestReceived(r).Kind;
  };
  EXPECT_EQ(interim(300, 1000, 10), TKind::kAccountingResponse);
  EXPECT_EQ(s.TrafficoGeneratoByte, 10);
  struct Row {
    const char* what;
    uint32_t sessionTime, eventTimestamp;
  };
  const Row stale[] = {
      {"an older session time", 200, 1100},
      {"an older event time", 400, 900},
      {"a session time longer than the session (an earlier session of that id)", 5000, 5000},
  };
  for (const Row& row : stale) {
    EXPECT_EQ(interim(row.sessionTime, row.eventTimestamp, 99), TKind::kNone) << row.what;
    EXPECT_EQ(s.TrafficoGeneratoByte, 10) << row.what;
  }
  EXPECT_EQ(peers.Dropped(), 3u);
  // The same request again (a retransmission) and a later one still count.
  EXPECT_EQ(interim(300, 1000, 10), TKind::kAccountingResponse);
  EXPECT_EQ(interim(360, 1060, 20), TKind::kAccountingResponse);
  EXPECT_EQ(s.TrafficoGeneratoByte, 20);
  // A new session that reuses the id starts its own order.
  s.SessionStart = Now();
  EXPECT_EQ(interim(30, 900, 5), TKind::kAccountingResponse);
  EXPECT_EQ(s.TrafficoGeneratoByte, 5);
}

// An Interim-Update that says what the last one said (its access server's retransmission,
// or a copy replayed from anywhere) is answered and changes nothing: the session's life is
// not stretched. One that says something new counts.
TEST_F(RadiusAccountingTest, TheSameInterimUpdateAgainChangesNothing) {
  TRadiusPeerMemory peers;
  TConnectedUser& s = manager_.Session(0);
  s.SessionStart = Now() - 600 / kSecondsPerDay;
  struct Interim {
    std::optional<uint32_t> sessionTime, eventTimestamp;
    uint32_t octets;
    std::string fingerprint;
  };
  auto send = [&](const Interim& i) {
    TRadiusRequestData r = Request(3);
    r.Peers = &peers;
    r.AcctSessionTime = i.sessionTime;
    r.EventTimestamp = i.eventTimestamp;
    r.AcctInputOctets = i.octets;
    r.AcctOutputOctets = 0;
    r.Fingerprint = i.fingerprint;
    s.LastSeen = 1.0;
    const TRadiusAnswer a = manager_.RadiusAccountingRequestReceived(r);
    EXPECT_EQ(a.Kind, TKind::kAccountingResponse);
    return s.LastSeen > 1.0;
  };
  struct Row {
    const char* what;
    Interim interim;
    bool counts;
  };
  const Row rows[] = {
      {"the first", {300, 1000, 10, "a"}, true},
      {"the same bytes again", {300, 1000, 10, "a"}, false},
      {"a retransmission with another delay", {300, 1000, 10, "b"}, false},
      {"new counters at the same time", {300, 1000, 12, "c"}, true},
      {"a later one", {360, 1060, 12, "d"}, true},
      {"without times, other bytes", {{}, {}, 12, "e"}, true},
      {"without times, the same bytes", {{}, {}, 12, "e"}, false},
      {"an earlier one's bytes again", {360, 1060, 12, "d"}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(send(row.interim), row.counts) << row.what;
  EXPECT_EQ(s.TrafficoGeneratoByte, 12);
  EXPECT_EQ(peers.Dropped(), 0u);
}

// Accounting of a session that is not open here: its access server is told to end it at
// most once per interval, and the log tells it once.
TEST(RadiusPeerMemory, ASessionNotOpenHereIsEndedAtMostOncePerInterval) {
  TRadiusPeerMemory peers;
  const auto t0 = std::chrono::steady_clock::now();
  bool first = false;
  EXPECT_TRUE(peers.EndAtAccessServer("site-a\n1", first, t0));
  EXPECT_TRUE(first);
  EXPECT_FALSE(peers.EndAtAccessServer("site-a\n1", first, t0 + std::chrono::seconds(29)));
  EXPECT_FALSE(first);
  EXPECT_TRUE(peers.EndAtAccessServer("site-a\n2", first, t0 + std::chrono::seconds(29)));
  EXPECT_TRUE(first);
  EXPECT_TRUE(
      peers.EndAtAccessServer("site-a\n1", first, t0 + TRadiusPeerMemory::kDisconnectInterval));
  EXPECT_FALSE(first);
  // Ever new sessions (authentic requests only reach this far) stay within the bound.
  for (size_t i = 0; i < 2 * TRadiusPeerMemory::kMaxAccountedSessions; ++i)
    EXPECT_TRUE(peers.EndAtAccessServer("site-b\n" + std::to_string(i), first, t0));
}

TEST(RadiusPeerMemory, ALocationThatSentAMessageAuthenticatorMustAlwaysSendOne) {
  TRadiusPeerMemory peers;
  TLocation a, b;
  a.IDLocation = 1;
  b.IDLocation = 2;
  EXPECT_TRUE(peers.AuthenticatorAllowed(a, false, "192.0.2.1"));
  EXPECT_TRUE(peers.AuthenticatorAllowed(a, true, "192.0.2.1"));
  EXPECT_FALSE(peers.AuthenticatorAllowed(a, false, "192.0.2.1"));
  EXPECT_TRUE(peers.AuthenticatorAllowed(b, false, "192.0.2.1"));
  EXPECT_EQ(peers.Dropped(), 1u);
}

TEST(RadiusPeerMemory, ALocationWithAStaticAddressTakesRequestsFromItOnly) {
  struct Row {
    const char* what;
    bool staticIP;
    const char* hostname;
    const char* resolved;
    const char* sender;
    bool allowed;
  };
  const Row rows[] = {
      {"not bound", false, "nas.example", "192.0.2.7", "198.51.100.1", true},
      {"on the shop's LAN", true, "nas.example", "192.0.2.7", "198.51.100.1", true},
      {"no host name", true, "", "", "198.51.100.1", true},
      {"its resolved address", true, "nas.example", "192.0.2.7", "192.0.2.7", true},
      {"another address", true, "nas.example", "192.0.2.7", "192.0.2.8", false},
      {"a literal address", true, "192.0.2.9", "", "192.0.2.9", true},
      {"a name that did not resolve", true, "nas.example", "", "192.0.2.7", false},
  };
  TRadiusPeerMemory peers;
  for (const Row& row : rows) {
    TLocation l;
    l.LocalLan = std::string(row.what) == "on the shop's LAN";
    l.StaticIP = row.staticIP;
    l.Hostname = row.hostname;
    l.CurrentAddress = row.resolved;
    EXPECT_EQ(peers.SenderAllowed(l, row.sender), row.allowed) << row.what;
  }
  EXPECT_EQ(peers.Dropped(), 2u);
}

TEST(ServerLockReleaseTest, LetsOtherThreadsInForTheWaitAndTakesTheLockBackAsDeep) {
  ServerLockGuard outer(ServerLock());
  ServerLockGuard inner(ServerLock());
  EXPECT_EQ(ServerLockDepth(), 2);
  std::atomic<bool> entered{false};
  {
    ServerLockRelease release;
    EXPECT_EQ(ServerLockDepth(), 0);
    std::thread other([&] {
      ServerLockGuard lock(ServerLock());
      entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
  }
  EXPECT_EQ(ServerLockDepth(), 2);
  // Held again: another thread cannot take it now.
  std::atomic<bool> taken{true};
  std::thread probe([&] {
    taken = ServerLock().try_lock();
    if (taken) ServerLock().unlock();
  });
  probe.join();
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace qw
