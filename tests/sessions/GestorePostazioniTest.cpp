// The workstations manager on both database kinds, with a virtual clock.
#include "sessions/GestorePostazioni.h"

#include <functional>
#include <vector>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/SqlDialect.h"

namespace qw {
namespace {

using test::DatabaseTest;

class VirtualClock : public Clock {
 public:
  TDateTime now = EncodeDateTime({2026, 3, 14, 10, 0, 0, 0});
  TDateTime Now() override { return now; }
  uint32_t TickCount() override { return 0; }
  void Advance(double seconds) { now += seconds / kSecondsPerDay; }
};

struct Logout {
  int32_t idUser;
  std::string notice;
  bool operator==(const Logout&) const = default;
};

class GestorePostazioniTest : public DatabaseTest {
 protected:
  // The sessions and consoles of the test: what they are told is recorded.
  class Peers : public TGestorePostazioni::TPeers {
   public:
    explicit Peers(GestorePostazioniTest& t) : t_(t) {}
    void LogoutUser(int32_t idUser, const std::string& notice) override {
      t_.logouts_.push_back({idUser, notice});
      if (t_.onLogout_) t_.onLogout_(idUser);
    }
    void SetSessionSipExpiry(int32_t id, TDateTime expiry) override {
      t_.sipExpiries_.push_back({id, expiry});
    }
    void NotifyManagers(int32_t sections) override { t_.notices_.push_back(sections); }

   private:
    GestorePostazioniTest& t_;
  };
  // The shop's network of the test: the names it knows, and the MAC the test sets. While
  // deferLookups_ is set, the answers wait until the test hands them over.
  class Network : public TGestorePostazioni::TNetwork {
   public:
    explicit Network(GestorePostazioniTest& t) : t_(t) {}
    void LookUpHostIP(const std::string& name, TFound found) override {
      if (t_.deferLookups_) {
        t_.waitingLookups_.emplace_back(name, std::move(found));
        return;
      }
      found(Address(name));
    }
    std::optional<std::string> KnownHostIP(const std::string& name) override {
      if (t_.deferLookups_) return std::nullopt;
      return Address(name);
    }
    std::string MacOfAddress(const std::string& ip) override {
      t_.macLookups_.push_back(ip);
      return t_.remoteMac_;
    }

   private:
    static std::string Address(const std::string& name) {
      if (name.size() == 4 && name.starts_with("PC-")) return "10.0.0." + name.substr(3);
      return {};
    }
    GestorePostazioniTest& t_;
  };

  // Hands the waiting lookups their answers, as the resolver's thread does.
  void AnswerLookups() {
    auto waiting = std::move(waitingLookups_);
    waitingLookups_.clear();
    ServerLockGuard lock(ServerLock());
    for (auto& [name, found] : waiting)
      found(name.size() == 4 && name.starts_with("PC-") ? "10.0.0." + name.substr(3) : "");
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetClock(&clock_);
    Start();
    TServerConfig::Environment env;
    env.dataFolder = data_.DataFolder();
    env.themesFolder = data_.Root() + "/Themes";
    env.computerName = [] { return std::string("SHOPPC"); };
    env.currentLanguage = [] { return 1; };
    env.translateIn = [](int id, int) { return std::to_string(id); };
    ServerConfig.Set(std::make_unique<TServerConfig>(env));
    manager_ = std::make_unique<TGestorePostazioni>(Db(), std::make_unique<Peers>(*this),
                                                    std::make_unique<Network>(*this));
  }
  void TearDown() override {
    manager_.reset();
    ServerConfig.Reset();
    SetClock(nullptr);
    DatabaseTest::TearDown();
  }

  // A row written directly, as another program (or an earlier run) left it.
  int64_t AddRow(const std::string& name, int32_t type, int32_t connection, int32_t flags,
                 int32_t idUser, TDbValue lastAlive, const std::string& ip = "") {
    TDbRecord r;
    r.Set("ComputerName", name);
    r.Set("IP", ip.empty() ? name : ip);
    r.Set("IDWorkstationType", type);
    r.Set("ConncectionType", connection);
    r.Set("InfoFlags", flags);
    r.Set("IDUser", idUser);
    r.Set("LastIamAliveSent", lastAlive);
    return Db().InsertRecord("Workstations", r);
  }
  TDbValue SecondsAgo(double seconds) {
    return TDbValue::FromDateTime(clock_.now - seconds / kSecondsPerDay);
  }
  TDbValue Column(int64_t id, const std::string& column) {
    return Scalar("Select " + column +
                  " From Workstations Where IDWorkstation=" + std::to_string(id));
  }
  int64_t Flags(int64_t id) { return Column(id, "InfoFlags").AsInteger(); }
  bool Exists(int64_t id) { return !Column(id, "IDWorkstation").IsNull(); }

  VirtualClock clock_;
  std::unique_ptr<TGestorePostazioni> manager_;
  std::vector<Logout> logouts_;
  std::vector<std::pair<int32_t, TDateTime>> sipExpiries_;
  std::vector<int32_t> notices_;
  std::vector<std::string> macLookups_;
  bool deferLookups_ = false;
  std::vector<std::pair<std::string, TGestorePostazioni::TNetwork::TFound>> waitingLookups_;
  std::string remoteMac_ = "00-1A-2B-3C-4D-5E";
  std::function<void(int32_t)> onLogout_;
};

constexpr int32_t kAllBits = kFlagOnline | kFlagSessionOpen | kFlagLockedUntilPaid |
                             kFlagMaintenance | kFlagWindowsClient;  // 59

TEST_P(GestorePostazioniTest, AliveCheckTakesSilentWiredComputersOffline) {
  struct Case {
    const char* name;
    int32_t type, connection, flags;
    double secondsAgo;  // negative: a sign of life from the future
    bool silent;        // goes offline
  };
  const Case cases[] = {
      {"pc-119", kWorkstationPC, kConnectionWired, kAllBits, 119, false},
      {"pc-120", kWorkstationPC, kConnectionWired, kAllBits, 120, true},
      {"pc-future-119", kWorkstationPC, kConnectionWired, kFlagOnline, -119, false},
      {"pc-future-120", kWorkstationPC, kConnectionWired, kFlagOnline, -120, true},
      {"kiosk-lan2", kWorkstationKiosk, kConnectionSecondLan, kFlagOnline, 3600, true},
      {"hotspot", kWorkstationPC, kConnectionHotspotLan, kAllBits, 3600, false},
      {"remote", kWorkstationPC, kConnectionRemoteLocation, kAllBits, 3600, false},
      {"phone", kWorkstationPhone, kConnectionWired, kAllBits, 3600, false},
      {"offline", kWorkstationPC, kConnectionWired, kFlagMaintenance, 3600, false},
  };
  std::vector<int64_t> ids;
  int32_t user = 100;
  for (const Case& c : cases)
    ids.push_back(AddRow(c.name, c.type, c.connection, c.flags, ++user, SecondsAgo(c.secondsAgo)));

  manager_->CheckAlive();

  std::vector<Logout> expectedLogouts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    int32_t idUser = 101 + static_cast<int32_t>(i);
    if (c.silent) {
      EXPECT_EQ(Flags(ids[i]), c.flags & ~(kFlagOnline | kFlagSessionOpen | kFlagLockedUntilPaid));
      EXPECT_EQ(Column(ids[i], "IDUser").AsInteger(), 0);
      if (c.flags & kFlagSessionOpen) expectedLogouts.push_back({idUser, "TipoMessaggio=3\r\n"});
    } else {
      EXPECT_EQ(Flags(ids[i]), c.flags);
      EXPECT_EQ(Column(ids[i], "IDUser").AsInteger(), idUser);
    }
  }
  EXPECT_EQ(logouts_, expectedLogouts);
  // pc-120: sessions (6), then workstations (4); the other two silent rows: workstations.
  EXPECT_EQ(notices_, (std::vector<int32_t>{6, 4, 4, 4}));
}

TEST_P(GestorePostazioniTest, AliveCheckWithAClockMovingBackwards) {
  int64_t pc = AddRow("pc", kWorkstationPC, kConnectionWired, kFlagOnline | kFlagWindowsClient, 5,
                      SecondsAgo(10));
  int64_t never = AddRow("never", kWorkstationPC, kConnectionWired, kFlagOnline, 6, TDbValue());
  manager_->CheckAlive();
  EXPECT_EQ(Flags(pc), kFlagOnline | kFlagWindowsClient);
  // A row that never gave a sign of life is silent.
  EXPECT_EQ(Flags(never), 0);
  // The clock goes back five minutes: the last sign of life now lies 290 s ahead.
  clock_.Advance(-300);
  manager_->CheckAlive();
  EXPECT_EQ(Flags(pc), kFlagWindowsClient);
  EXPECT_EQ(Column(pc, "IDUser").AsInteger(), 0);
}

// A console sets maintenance while the session is being closed: the offline mask goes
// onto the value stored then, not onto the copy read before.
TEST_P(GestorePostazioniTest, AliveCheckKeepsBitsSetMeanwhile) {
  int64_t pc = AddRow("pc", kWorkstationPC, kConnectionWired, kFlagOnline | kFlagSessionOpen, 9,
                      SecondsAgo(500));
  onLogout_ = [&](int32_t) {
    Db().ExecSQL("Update Workstations Set InfoFlags=InfoFlags+16 Where IDWorkstation=" +
                 std::to_string(pc));
  };
  manager_->CheckAlive();
  EXPECT_EQ(Flags(pc), kFlagMaintenance);
}

TEST_P(GestorePostazioniTest, AliveCheckFailureIsLoggedAndEndsThePass) {
  Db().CloseConnection();
  manager_->CheckAlive();
  EXPECT_NE(Log().find("[CheckClientAlive]"), std::string::npos) << Log();
}

TEST_P(GestorePostazioniTest, SessionEndFlags) {
  struct Case {
    const char* name;
    int32_t navigationMode;
    int64_t creditCents;
    bool lockOption;
    bool locked;
  };
  const Case cases[] = {
      {"post-paid at zero", 0, 0, true, false},
      {"post-paid owing a cent", 0, -1, true, true},
      {"lock option off", 0, -500, false, false},
      {"prepaid below zero", 1, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig->LockworkstationsAwaitingBalance = c.lockOption;
    int32_t start = kFlagOnline | kFlagSessionOpen | kFlagLockedUntilPaid | kFlagMaintenance;
    int64_t pc = AddRow(c.name, kWorkstationPC, kConnectionWired, start, 3, SecondsAgo(1));
    manager_->UpdateSessionFlags({static_cast<int32_t>(pc), kConnectionWired, c.navigationMode,
                                  Money::FromCents(c.creditCents)});
    EXPECT_EQ(Flags(pc), kFlagOnline | kFlagMaintenance | (c.locked ? kFlagLockedUntilPaid : 0));
  }
  // A workstation on the second LAN is a wired one too.
  int64_t lan2 =
      AddRow("lan2", kWorkstationPC, kConnectionSecondLan, kFlagOnline | 2, 3, SecondsAgo(1));
  manager_->UpdateSessionFlags({static_cast<int32_t>(lan2), kConnectionSecondLan, 1, Money()});
  EXPECT_EQ(Flags(lan2), kFlagOnline);
  // Hotspot and remote devices leave no row behind.
  for (int32_t kind : {kConnectionHotspotLan, kConnectionRemoteLocation}) {
    int64_t device = AddRow("device", kWorkstationPC, kind, 2, 3, SecondsAgo(1));
    manager_->UpdateSessionFlags({static_cast<int32_t>(device), kind, 1, Money()});
    EXPECT_FALSE(Exists(device));
  }
}

TEST_P(GestorePostazioniTest, SipRegistrationAddsAndUpdatesThePhoneRow) {
  manager_->UpdateSIPRegistration("Office phone (10.0.0.9)", 3600);
  auto phone = manager_->FindByIP("10.0.0.9", kWorkstationPhone, true);
  ASSERT_FALSE(phone->Eof());
  int64_t id = phone->FieldByName("IDWorkstation").AsInteger();
  EXPECT_EQ(phone->FieldByName("ComputerName").AsString(), "10.0.0.9");
  EXPECT_NEAR(phone->FieldByName("SIPRegistrationExpiration").AsDateTime(),
              clock_.now + 3600 / kSecondsPerDay, 1.5 / kSecondsPerDay);
  EXPECT_TRUE(phone->FieldByName("MacAddress").IsNull());
  EXPECT_TRUE(macLookups_.empty());
  EXPECT_TRUE(sipExpiries_.empty());

  // Unregistration writes 0, not now, and reaches the open session.
  manager_->UpdateSIPRegistration("10.0.0.9", 0);
  EXPECT_EQ(Column(id, "SIPRegistrationExpiration").AsDateTime(), 0);
  ASSERT_EQ(sipExpiries_.size(), 1u);
  EXPECT_EQ(sipExpiries_[0], std::make_pair(static_cast<int32_t>(id), 0.0));
  EXPECT_EQ(notices_, (std::vector<int32_t>{4, 4}));
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 1);
}

TEST_P(GestorePostazioniTest, PhoneTakesTheAddressOfAnOfflinePcOnly) {
  manager_->UpdateSIPRegistration("10.0.0.20", 60);
  manager_->UpdateSIPRegistration("10.0.0.21", 60);
  int64_t online =
      AddRow("PC-ON", kWorkstationPC, kConnectionWired, kFlagOnline, 0, SecondsAgo(1), "10.0.0.20");
  int64_t offline =
      AddRow("PC-OFF", kWorkstationPC, kConnectionWired, 0, 0, SecondsAgo(1), "10.0.0.21");
  manager_->UpdateSIPRegistration("10.0.0.20", 60);
  manager_->UpdateSIPRegistration("10.0.0.21", 60);
  EXPECT_TRUE(Exists(online));
  EXPECT_FALSE(Exists(offline));
}

TEST_P(GestorePostazioniTest, PcHelloRemovesThePhoneRowOfItsAddress) {
  manager_->UpdateSIPRegistration("10.0.0.7", 60);
  Db().ExecSQL("Update Workstations Set InfoFlags=2, IDUser=44 Where IP='10.0.0.7'");
  notices_.clear();
  manager_->RemovePhoneRowOfHost("PC-7");
  EXPECT_EQ(logouts_, (std::vector<Logout>{{44, ""}}));
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 0);
  EXPECT_EQ(notices_, (std::vector<int32_t>{4}));
  // An unknown host changes nothing.
  manager_->RemovePhoneRowOfHost("elsewhere");
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_P(GestorePostazioniTest, AddWorkstationTakesTheNewKeyAndTheMacOfWindowsComputers) {
  TRecordPostazione windowsPc;
  windowsPc.ComputerName = "PC-1";
  windowsPc.IP = "10.0.0.1";
  windowsPc.InfoFlags = kFlagOnline | kFlagWindowsClient;
  int64_t first = manager_->AddWorkstation(windowsPc);
  EXPECT_GT(first, 0);
  EXPECT_EQ(macLookups_, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Column(first, "MacAddress").AsString(), "00-1A-2B-3C-4D-5E");
  EXPECT_TRUE(Column(first, "Alias").IsNull());
  EXPECT_EQ(Column(first, "ComputerName").AsString(), "PC-1");

  // A lookup that finds nothing leaves an empty MAC.
  remoteMac_ = "00-00-00-00-00-00";
  TRecordPostazione unknown = windowsPc;
  unknown.MacAddress.clear();
  unknown.ComputerName = "PC-2";
  unknown.Alias = "Desk 2";
  int64_t second = manager_->AddWorkstation(unknown);
  EXPECT_EQ(Column(second, "MacAddress").AsString(), "");
  EXPECT_EQ(Column(second, "Alias").AsString(), "Desk 2");

  // Every other record: no lookup, no MAC (a kiosk PC with a hotspot session here).
  TRecordPostazione kiosk;
  kiosk.ComputerName = "KIOSK";
  kiosk.IDWorkstationType = kWorkstationKiosk;
  kiosk.ConncectionType = kConnectionHotspotLan;
  kiosk.InfoFlags = kFlagSessionOpen | kFlagWindowsClient;
  kiosk.MacAddress = "AA-BB-CC-DD-EE-FF";
  int64_t third = manager_->AddWorkstation(kiosk);
  EXPECT_EQ(macLookups_.size(), 2u);
  EXPECT_TRUE(Column(third, "MacAddress").IsNull());
  EXPECT_EQ(third, Scalar("Select Max(IDWorkstation) From Workstations").AsInteger());
  EXPECT_NE(first, second);
}

// Nothing waits for the resolver: the row is added and the phone row stays until the
// answers come, and then the row work is done.
TEST_P(GestorePostazioniTest, NameLookupsFinishTheirRowWorkWhenTheAnswerComes) {
  manager_->UpdateSIPRegistration("10.0.0.7", 60);
  deferLookups_ = true;
  notices_.clear();
  TRecordPostazione pc;
  pc.ComputerName = "PC-3";
  pc.InfoFlags = kFlagOnline | kFlagWindowsClient;
  const int64_t id = manager_->AddWorkstation(pc);
  manager_->RemovePhoneRowOfHost("PC-7");
  EXPECT_GT(id, 0);
  EXPECT_EQ(Column(id, "MacAddress").AsString(), "");
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 2);
  EXPECT_TRUE(notices_.empty());
  ASSERT_EQ(waitingLookups_.size(), 2u);

  AnswerLookups();
  EXPECT_EQ(Column(id, "MacAddress").AsString(), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(macLookups_, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(Scalar("Select Count(*) From Workstations").AsInteger(), 1);
  EXPECT_EQ(notices_, (std::vector<int32_t>{4}));
}

// Rows nobody used or set up go a day after their last sign of life; every mark of use
// keeps a row.
TEST_P(GestorePostazioniTest, UnusedRowsGoADayAfterTheirLastSignOfLife) {
  const double kDay = kSecondsPerDay;
  const TDbValue old = SecondsAgo(kDay + 60);
  struct Case {
    const char* name;
    std::function<void(TDbRecord&)> edit;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unused", [](TDbRecord&) {}, false},
      {"never-seen", [](TDbRecord& r) { r.Set("LastIamAliveSent", TDbValue()); }, false},
      {"windows", [](TDbRecord& r) { r.Set("InfoFlags", kFlagWindowsClient); }, false},
      {"recent", [&](TDbRecord& r) { r.Set("LastIamAliveSent", SecondsAgo(kDay - 60)); }, true},
      {"had-a-session", [](TDbRecord& r) { r.Set("IDSession", 12); }, true},
      {"in-session", [](TDbRecord& r) { r.Set("IDUser", 3); }, true},
      {"online", [](TDbRecord& r) { r.Set("InfoFlags", kFlagOnline); }, true},
      {"maintenance", [](TDbRecord& r) { r.Set("InfoFlags", kFlagMaintenance); }, true},
      {"alias", [](TDbRecord& r) { r.Set("Alias", std::string("Desk")); }, true},
      {"public-name", [](TDbRecord& r) { r.Set("PublicHostName", std::string("pc1")); }, true},
      {"rate-plan", [](TDbRecord& r) { r.Set("IDWeeklyRatePlan", 2); }, true},
      {"group", [](TDbRecord& r) { r.Set("IDGroup", 2); }, true},
      {"kiosk-group", [](TDbRecord& r) { r.Set("IDKioskGroup", 2); }, true},
      {"kiosk", [](TDbRecord& r) { r.Set("IDWorkstationType", kWorkstationKiosk); }, true},
      {"phone", [](TDbRecord& r) { r.Set("IDWorkstationType", kWorkstationPhone); }, true},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    TDbRecord r;
    r.Set("ComputerName", std::string(c.name));
    r.Set("PublicHostName", std::string());
    r.Set("IDWorkstationType", kWorkstationPC);
    r.Set("ConncectionType", 0);
    r.Set("InfoFlags", 0);
    r.Set("IDUser", 0);
    r.Set("IDSession", 0);
    r.Set("LastIamAliveSent", old);
    c.edit(r);
    ids.push_back(Db().InsertRecord("Workstations", r));
  }
  manager_->RemoveUnusedRows(clock_.now - TGestorePostazioni::kUnusedRowDays);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Exists(ids[i]), cases[i].kept) << cases[i].name;
}

TEST_P(GestorePostazioniTest, LookupsCompareByEquality) {
  AddRow("PC_1", kWorkstationPC, kConnectionWired, 0, 0, SecondsAgo(1), "10.0.0.1");
  AddRow("PCX1", kWorkstationPC, kConnectionWired, 0, 3, SecondsAgo(1), "10.0.0.11");
  AddRow("O'Brien", kWorkstationKiosk, kConnectionWired, 0, 3, SecondsAgo(1), "10.0.0.12");
  auto count = [](std::unique_ptr<TDbQuery> q) { return q->RecordCount(); };
  // No wildcard from outside input matches other rows.
  EXPECT_EQ(count(manager_->FindByComputerName("PC_1", 0, true)), 1u);
  EXPECT_EQ(count(manager_->FindByComputerName("PC%", 0, true)), 0u);
  EXPECT_EQ(count(manager_->FindByComputerName("O'Brien", kWorkstationKiosk, true)), 1u);
  EXPECT_EQ(count(manager_->FindByComputerName("O'Brien", kWorkstationPC, true)), 0u);
  EXPECT_EQ(count(manager_->FindByIP("10.0.0.1", 0, true)), 1u);
  EXPECT_EQ(count(manager_->FindByIP("10.0.0.1%", 0, true)), 0u);
  EXPECT_EQ(count(manager_->FindByUser(3, true)), 2u);
  EXPECT_FALSE(manager_->FindByComputerName("PC_1", 0, false)->Active());

  // A failing name lookup is logged and gives the query unopened.
  Db().CloseConnection();
  auto q = manager_->FindByComputerName("PC_1", 0, true);
  EXPECT_FALSE(q->Active());
  EXPECT_NE(Log().find("CreaateQueryForHostName error : "), std::string::npos) << Log();
}

QW_DATABASE_TEST_P(GestorePostazioniTest);

}  // namespace
}  // namespace qw
