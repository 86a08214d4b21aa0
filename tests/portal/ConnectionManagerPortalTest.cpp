// The portal's sessions over the real connection manager and database: a portal login is
// the hotspot login with its checks, refusals bring the manager's text, failures are
// throttled by the client's address, and a logout closes the session or says it did not.
#include "portal/ConnectionManagerPortal.h"

#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginSupport.h"

namespace qw {
namespace {

using test::kCustomerLanguage;
using test::kPortalLanguage;
using test::T;

class ConnectionManagerPortalTest : public test::LoginTest {
 protected:
  // As the check-login page passes it: login and digest upper-cased.
  TPortalLoginRequest Request(const std::string& login, const std::string& host,
                              const std::string& password = "secret") {
    TPortalLoginRequest r;
    r.Login = ascii::UpperCase(login);
    r.Password = ascii::UpperCase(ComputePasswordMD5(password));
    r.ClientAddress = "192.168.5." + host;
    r.MacAddress = "00-11-22-33-44-" + host;
    return r;
  }
  // The portal calls the sessions from the pages, which hold ServerLock.
  ServerLockGuard lock_{ServerLock()};
  TConnectionManagerPortal portal_;
};

TEST_P(ConnectionManagerPortalTest, ALoginOpensAHotspotSessionThatTheLookupsFind) {
  const int32_t ada = AddUser("ada");
  TPortalLoginResult r = portal_.Login(Request("ada", "20"));
  ASSERT_GE(r.SessionIndex, 0) << r.ErrorMsg << Log();
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_EQ(portal_.IndexOfHostOctet(20), r.SessionIndex);
  EXPECT_EQ(portal_.IndexOfHostOctet(21), -1);
  EXPECT_EQ(portal_.IndexOfHostOctet(276), -1);
  EXPECT_EQ(portal_.IndexOfLogin("ADA"), r.SessionIndex);
  EXPECT_EQ(portal_.IndexOfUser(ada), r.SessionIndex);
  std::optional<TPortalSession> s = portal_.Session(r.SessionIndex);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->UserId, ada);
  EXPECT_EQ(s->FirstName + " " + s->LastName, "Ada Lovelace");
  EXPECT_EQ(s->ConnectionKind, kConnectionHotspotLan);
  EXPECT_EQ(s->ClientAddress, "192.168.5.20");
  EXPECT_FALSE(s->TicketUser);
  EXPECT_EQ(s->HomePage, "http://www.example.com");
  EXPECT_DOUBLE_EQ(s->RemainingCredit, 10.0);
  EXPECT_EQ(s->WebStatusText.substr(0, 18), "10.00.00;10.00.00;") << s->WebStatusText;
  EXPECT_FALSE(portal_.Session(r.SessionIndex + 1).has_value());
  EXPECT_EQ(Scalar("Select SessionType From Sessions").AsInteger(), kConnectionHotspotLan);
  EXPECT_EQ(Scalar("Select Host From Sessions").AsString(), "192.168.5.20");
  EXPECT_TRUE(Logged(ada));
}

TEST_P(ConnectionManagerPortalTest, RefusalsBringTheLoginsTextInItsLanguage) {
  AddUser("ada");
  AddUser("bob");
  AddUser("TK7", [](TDbRecord& u) { u.Set("UserType", 1); });
  TPortalLoginResult wrong = portal_.Login(Request("ada", "20", "guess"));
  EXPECT_EQ(wrong.SessionIndex, -1);
  EXPECT_EQ(wrong.ErrorMsg, T(149, kPortalLanguage));
  ASSERT_GE(portal_.Login(Request("ada", "20")).SessionIndex, 0);
  // A hotspot device already in a session: the hotspot check before the account's.
  TPortalLoginResult sameHost = portal_.Login(Request("bob", "20"));
  EXPECT_EQ(sameHost.SessionIndex, -1);
  EXPECT_EQ(sameHost.ErrorMsg, T(71, kCustomerLanguage));
  // A ticket by its code; an unknown code has the ticket's text.
  TPortalLoginRequest ticket = Request("", "30");
  ticket.Code = "TK7";
  TPortalLoginResult byCode = portal_.Login(ticket);
  ASSERT_GE(byCode.SessionIndex, 0) << byCode.ErrorMsg;
  EXPECT_TRUE(portal_.Session(byCode.SessionIndex)->TicketUser);
  ticket.Code = "NOPE";
  ticket.ClientAddress = "192.168.5.31";
  EXPECT_EQ(portal_.Login(ticket).ErrorMsg, T(251, kPortalLanguage));
  EXPECT_EQ(OpenSessions(), 2);
}

TEST_P(ConnectionManagerPortalTest, FailedLoginsBlockTheClientAddress) {
  AddUser("ada");
  AddUser("bob");
  ConnectionManager->Throttle().SetSettings({3, 100, 300, 60});
  for (const char* login : {"x1", "x2", "x3"})
    EXPECT_EQ(portal_.Login(Request(login, "20", "guess")).SessionIndex, -1);
  TPortalLoginResult blocked = portal_.Login(Request("ada", "20"));
  EXPECT_EQ(blocked.SessionIndex, -1);
  EXPECT_EQ(blocked.ErrorMsg, T(149, kPortalLanguage));
  EXPECT_GE(portal_.Login(Request("ada", "21")).SessionIndex, 0);
  EXPECT_EQ(portal_.Login(Request("bob", "20")).SessionIndex, -1);
  // The block ends.
  clock_.AddSeconds(61);
  EXPECT_GE(portal_.Login(Request("bob", "20")).SessionIndex, 0);
}

TEST_P(ConnectionManagerPortalTest, ALogoutClosesTheSession) {
  const int32_t ada = AddUser("ada");
  const int32_t bob = AddUser("bob");
  int index = portal_.Login(Request("ada", "20")).SessionIndex;
  ASSERT_GE(index, 0);
  std::optional<std::string> info = portal_.Logout(index, false, kLanguageEnglish);
  ASSERT_TRUE(info.has_value());
  // Two lines for a prepaid customer (cost, credit), as text.
  EXPECT_NE(info->find('\n'), std::string::npos) << *info;
  EXPECT_EQ(info->find("<BR>"), std::string::npos) << *info;
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_FALSE(Logged(ada));
  EXPECT_FALSE(portal_.Logout(index, false, kLanguageEnglish).has_value());

  // A session whose customer row is gone can still be closed.
  index = portal_.Login(Request("bob", "21")).SessionIndex;
  ASSERT_GE(index, 0);
  Db().ExecSQL("Delete From Users Where IDUser=" + std::to_string(bob));
  EXPECT_TRUE(portal_.Logout(index, false, kLanguageEnglish).has_value());
  EXPECT_EQ(ConnectionManager->Count(), 0);
  EXPECT_EQ(OpenSessions(), 0);
}

// The remote locations come from the locations manager: a given one, else the program's,
// and none while it does not exist.
TEST_P(ConnectionManagerPortalTest, LocationsAreTheLocationsManagers) {
  EXPECT_EQ(portal_.LocationRouterType("beach-nas"), -1);
  EXPECT_FALSE(portal_.LocationServerAddress("beach-nas").has_value());
  const TSqlDialect& sql = Db().Dialect();
  Db().ExecSQL(
      "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
      "Hostname, DeviceType, Enabled, IP3) VALUES (1, 'Beach', 'Beach-NAS', " +
      sql.BoolToSQL(false) + ", " + sql.BoolToSQL(false) + ", '', 2, " + sql.BoolToSQL(true) +
      ", 60)");
  auto locations = [this] {
    return std::make_unique<TLocationsManager>(
        &Db(), "192.168.5.1", [] { return std::string("203.0.113.7"); },
        [](const std::string&) { return std::string(); });
  };
  auto given = locations();
  TConnectionManagerPortal portal(nullptr, given.get());
  EXPECT_EQ(portal.LocationRouterType("BEACH-nas"), 2);
  EXPECT_EQ(portal.LocationRouterType("nowhere"), -1);
  EXPECT_EQ(portal.LocationServerAddress("beach-nas"), "203.0.113.7");
  EXPECT_EQ(portal.LocationServerAddress("nowhere"), "192.168.5.1");
  LocationsManager.Set(locations());
  EXPECT_EQ(portal_.LocationRouterType("beach-nas"), 2);
  EXPECT_EQ(portal_.LocationServerAddress("beach-nas"), "203.0.113.7");
  LocationsManager.Reset();
}

// An outside gateway's location names its router's addresses: its host name when that is
// an address, the address the name had at the load, or where the LAN router was seen.
TEST_P(ConnectionManagerPortalTest, GatewayLocationsNameTheirRoutersAddresses) {
  const TSqlDialect& sql = Db().Dialect();
  auto add = [&](int id, const std::string& nas, bool lan, bool staticIp, const std::string& host) {
    Db().ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
        "Hostname, DeviceType, Enabled, IP3) VALUES (?, 'Site', ?, " +
            sql.BoolToSQL(lan) + ", " + sql.BoolToSQL(staticIp) + ", ?, 0, " + sql.BoolToSQL(true) +
            ", 60)",
        {id, nas, host});
  };
  add(1, "Beach-NAS", false, false, " 10.1.0.1 ");
  add(2, "Hill-NAS", false, true, "hill.example");
  add(3, "Dyn-NAS", false, false, "dyn.example");
  add(4, "Lan-NAS", true, false, "");
  TLocationsManager locations(
      &Db(), "192.168.5.1", [] { return std::string("203.0.113.7"); },
      [](const std::string& name) {
        return name == "hill.example" ? std::string("10.3.0.3") : std::string();
      });
  locations.SetLearnedAddress("lan-nas", "10.4.0.4");
  TConnectionManagerPortal portal(nullptr, &locations);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"beach-nas", {"10.1.0.1"}}, {"HILL-NAS", {"10.3.0.3"}}, {"dyn-nas", {}},
      {"lan-nas", {"10.4.0.4"}},   {"", {"10.1.0.1"}},  // the first location
  };
  for (const auto& [nas, addresses] : cases) {
    SCOPED_TRACE(nas);
    std::optional<TPortalSessions::TGatewayLocation> g = portal.GatewayLocation(nas);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->RouterAddresses, addresses);
    EXPECT_TRUE(g->Enabled);
  }
  EXPECT_EQ(portal.GatewayLocation("Beach-NAS")->NasId, "Beach-NAS");
  EXPECT_FALSE(portal.GatewayLocation("nowhere").has_value());
}

// A CHAP answer counts at the manager's throttle as a failed portal login of the client's
// address and the login, so the two add up; a login the gateway accepted clears the
// login's count there.
TEST_P(ConnectionManagerPortalTest, GatewayAnswersCountAsThePortalsLoginsDo) {
  AddUser("ada");
  ConnectionManager->Throttle().SetSettings({10, 3, 300, 60});
  const std::string client = "192.168.5.20";
  EXPECT_EQ(portal_.Login(Request("ada", "20", "guess")).SessionIndex, -1);
  EXPECT_TRUE(portal_.CountLoginTry(client, "ADA", false));
  portal_.LoginPassed(client, "ada", false);  // clears the login's count there
  EXPECT_TRUE(portal_.CountLoginTry(client, "ada", false));
  EXPECT_TRUE(portal_.CountLoginTry(client, "ada", false));
  EXPECT_EQ(portal_.Login(Request("ada", "20", "guess")).SessionIndex, -1);  // the third
  EXPECT_FALSE(portal_.CountLoginTry(client, "ada", false));
  EXPECT_EQ(portal_.Login(Request("ada", "20")).SessionIndex, -1);  // held back
  // Elsewhere, and a ticket of the same text, are other keys.
  EXPECT_TRUE(portal_.CountLoginTry("192.168.5.21", "ada", false));
  EXPECT_TRUE(portal_.CountLoginTry(client, "ada", true));
  clock_.AddSeconds(61);
  EXPECT_GE(portal_.Login(Request("ada", "20")).SessionIndex, 0);
}

QW_DATABASE_TEST_P(ConnectionManagerPortalTest);

}  // namespace
}  // namespace qw
