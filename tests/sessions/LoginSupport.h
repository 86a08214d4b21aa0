#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DatabaseFixture.h"
#include "datastore/SqlDialect.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestorePostazioni.h"
#include "support/ForwardingConnection.h"
#include "support/VirtualClock.h"

namespace qw::test {

// Languages of the login tests: the program's, the portal's and the customers'.
inline constexpr int32_t kCurrentLanguage = kLanguageGerman;
inline constexpr int32_t kPortalLanguage = kLanguageSpanish;
inline constexpr int32_t kCustomerLanguage = kLanguageFrench;

// The text the test files give an id in a language: it names both, and carries the
// place-holder so that a replaced value shows.
inline std::string T(int32_t id, int32_t language) {
  return "L" + std::to_string(language) + "#" + std::to_string(id) + "[XXX]";
}

// Forwards to a real connection; a statement containing failOn fails without running,
// and before one containing before, hook runs (another server's doing).
class ScriptedConnection : public ForwardingConnection {
 public:
  explicit ScriptedConnection(std::unique_ptr<TDbConnection> inner)
      : ForwardingConnection(std::move(inner)) {}
  std::string failOn;
  // With values: a bound statement fails only when it also carries each of them.
  TDbParams failWith;
  std::string before;
  std::function<void()> hook;
  // Sees every statement that runs (after it ran), with its bound values.
  std::function<void(const std::string&, const TDbParams&)> observe;
  int statements = 0;

  // TDbConnection
  int64_t Execute(const std::string& sql) override {
    ++statements;
    if (!before.empty() && sql.find(before) != std::string::npos && hook) std::exchange(hook, {})();
    if (Fails(sql, {})) throw EDatabaseError("injected failure");
    int64_t changed = Inner().Execute(sql);
    if (observe) observe(sql, {});
    return changed;
  }
  TDbResult Query(const std::string& sql) override {
    ++statements;
    if (!before.empty() && sql.find(before) != std::string::npos && hook) std::exchange(hook, {})();
    if (Fails(sql, {})) throw EDatabaseError("injected failure");
    return Inner().Query(sql);
  }
  // The bound forms alike: failOn and before look at the text only.
  int64_t Execute(const std::string& sql, const TDbParams& params) override {
    ++statements;
    if (!before.empty() && sql.find(before) != std::string::npos && hook) std::exchange(hook, {})();
    if (Fails(sql, params)) throw EDatabaseError("injected failure");
    int64_t changed = Inner().Execute(sql, params);
    if (observe) observe(sql, params);
    return changed;
  }
  TDbResult Query(const std::string& sql, const TDbParams& params) override {
    ++statements;
    if (!before.empty() && sql.find(before) != std::string::npos && hook) std::exchange(hook, {})();
    if (Fails(sql, params)) throw EDatabaseError("injected failure");
    return Inner().Query(sql, params);
  }

 private:
  bool Fails(const std::string& sql, const TDbParams& params) const {
    if (failOn.empty() || sql.find(failOn) == std::string::npos) return false;
    for (const TDbParam& value : failWith)
      if (std::find(params.begin(), params.end(), value) == params.end()) return false;
    return true;
  }
};

// A database with a customer group, rate plans and workstations, the program's engines
// that the login uses, a virtual clock and a language file of test texts.
// The customers' gateway of the login tests: active on 192.168.5.1, redirecting in the
// portal's language.
class TestGateway : public TGatewayLink {
 public:
  bool Active() override { return true; }
  std::string LanAddress() override { return "192.168.5.1"; }
  int32_t PortalLanguage() override { return kPortalLanguage; }
  void NetworkInfoChanged() override {}
};

class LoginTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start();
    WriteTexts();
    ASSERT_TRUE(LoadLanguage(kCurrentLanguage));
    ASSERT_TRUE(LoadUserLanguage());
    TServerConfig::Environment env;
    env.dataFolder = data_.DataFolder();
    env.themesFolder = data_.Root() + "/Themes";
    env.computerName = [] { return std::string("SHOPPC"); };
    env.currentLanguage = [] { return kCurrentLanguage; };
    env.translateIn = [](int id, int) { return std::to_string(id); };
    ServerConfig.Set(std::make_unique<TServerConfig>(env));
    ServerConfig->LocalUserDrive = true;
    GestorePostazioni.Set(std::make_unique<TGestorePostazioni>(Db()));
    GatewayLink.Set(std::make_shared<TestGateway>());
    ConnectionManager.Set(std::make_unique<TConnectionManager>(nullptr));
    group_ = AddGroup({});
    plan_ = AddPlan(0, 0, {});
  }
  void TearDown() override {
    ConnectionManager.Reset();
    GatewayLink.Clear();
    GestorePostazioni.Reset();
    ServerConfig.Reset();
    DatabaseTest::TearDown();
  }

  void WriteTexts() {
    std::ofstream f(data_.File(kLanguageFileName), std::ios::binary);
    f << "test texts\r\n[components]\r\n[sourcestrings]\r\n";
    static const char* codes[] = {"ita", "eng", "fre", "spa", "ger", "por"};
    for (int id : {37,  149, 150, 151, 152,  153,  211,  212,  213,  245,  246,  249, 250,
                   251, 253, 254, 277, 298,  310,  327,  328,  329,  330,  331,  332, 333,
                   492, 493, 494, 197, 1046, 1077, 1082, 1196, 1197, 1198, 1413, 1537})
      for (int l = 0; l <= kHighestLanguage; ++l)
        f << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
    std::ofstream u(data_.File(kUserLanguageFileName), std::ios::binary);
    u << "user texts\r\n[components]\r\n[sourcestrings]\r\n";
    for (int id : {31, 71})
      for (int l = 0; l <= kHighestLanguage; ++l)
        u << id << "." << codes[l] << "=" << T(id, l) << "\r\n";
  }

  int32_t Insert(const char* table, const TDbRecord& r) {
    return static_cast<int32_t>(Db().InsertRecord(table, r));
  }
  using Edit = std::function<void(TDbRecord&)>;

  int32_t AddGroup(const Edit& edit) {
    TDbRecord g;
    g.Set("Name", "Customers");
    g.Set("HomePage", "www.example.com");
    g.Set("EnabledDrive", 0);
    g.Set("FilterMinKeywords", 0);
    for (const char* flag : {"UseLoginPasswordAuth", "UseSmartCardAuth"})
      SetFieldBool(g, flag, true);
    for (const char* flag : {"EnableHD", "UseKeywordsFilter", "LoginPasswordFromMACCADDRESS",
                             "ShowAlertLoginWorkstations", "ShowAlertBackgroundWorkstations",
                             "ShowAlertLoginWIFIWorkstations", "OrdersMenu", "PayPalMenu"})
      SetFieldBool(g, flag, false);
    if (edit) edit(g);
    return Insert("Groups", g);
  }
  // A weekly plan whose one rate holds all week: hourly price, connection fee, steps
  // (end minute, price).
  int32_t AddPlan(double hourly, double connection,
                  const std::vector<std::pair<int, double>>& steps) {
    TDbRecord r;
    r.Set("Name", "Rate");
    r.Set("HourlyCost", hourly);
    r.Set("ConnectionCharge", connection);
    SetFieldBool(r, "TypeBySteps", !steps.empty());
    int32_t rate = Insert("Rates", r);
    for (auto [upTo, cost] : steps) {
      TDbRecord s;
      s.Set("IDRate", rate);
      s.Set("UpToMinutes", upTo);
      s.Set("Cost", cost);
      Insert("RangeSteps", s);
    }
    TDbRecord w;
    w.Set("Name", "Plan");
    SetFieldBool(w, "Constant", true);
    w.Set("IDConstantRate", rate);
    return Insert("WeeklyRatePlans", w);
  }
  int32_t AddUser(const std::string& login, const Edit& edit = {}) {
    TDbRecord u;
    u.Set("Login", login);
    u.Set("Password", "secret");
    u.Set("PasswordMD5", ComputePasswordMD5("secret"));
    u.Set("Name", "Ada");
    u.Set("LastName", "Lovelace");
    u.Set("UserType", 0);
    u.Set("NavigationMode", 1);
    u.Set("Balance", 10.0);
    u.Set("IDGroup", group_);
    u.Set("IDWeeklyRatePlan", plan_);
    u.Set("IDWIFIWeeklyRatePlan", plan_);
    u.Set("IDVoIPWeeklyRatePlan", 0);
    u.Set("Language", kCustomerLanguage);
    u.Set("AvailableKB", 0);
    for (const char* flag : {"Transfer", "Disabled", "Logged", "AccountWithExpiration",
                             "TermsOfUseAccepted", "SubscriptionWithExpiration"})
      SetFieldBool(u, flag, false);
    SetFieldBool(u, "WIFIAccess", true);
    SetFieldBool(u, "Sold", true);
    if (edit) edit(u);
    return Insert("Users", u);
  }
  int32_t AddWorkstation(const std::string& name, int32_t type = kWorkstationPC,
                         int32_t flags = kFlagOnline) {
    TDbRecord w;
    w.Set("ComputerName", name);
    w.Set("IP", "10.0.0.9");
    w.Set("IDWorkstationType", type);
    w.Set("ConncectionType", 0);
    w.Set("InfoFlags", flags);
    w.Set("IDUser", 0);
    w.Set("IDWeeklyRatePlan", 0);
    w.Set("IDGroup", 0);
    return Insert("Workstations", w);
  }
  std::unique_ptr<TDbQuery> Row(int32_t idWorkstation) {
    return GestorePostazioni->FindByID(idWorkstation, true);
  }
  // A login by login and password at a workstation (by name), as message 10 asks it.
  TLoginRequest AtWorkstation(const std::string& login, int32_t idWorkstation,
                              const std::string& password = "secret") {
    TLoginRequest r;
    r.Login = login;
    r.Password = ComputePasswordMD5(password);
    r.Kind = kConnectionWired;
    r.IP = "10.0.0.9";
    r.WorkstationDS = Row(idWorkstation);
    r.AnnouncedWorkstation = true;
    return r;
  }
  int Login(TLoginRequest& r, std::string& reply) {
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->Login(r, reply);
  }

  Money Balance(int32_t idUser) {
    return Scalar("Select Balance From Users Where IDUser=" + std::to_string(idUser)).AsMoney();
  }
  bool Logged(int32_t idUser) {
    TDbValue v = Scalar("Select Logged From Users Where IDUser=" + std::to_string(idUser));
    return !v.IsNull() && v.AsBoolean();
  }
  int64_t OpenSessions() {
    return Scalar("Select Count(*) From Sessions Where OpenedSession=" +
                  dmDBCommon->Dialect().BoolToSQL(true))
        .AsInteger();
  }
  int64_t Flags(int32_t idWorkstation) {
    return Scalar("Select InfoFlags From Workstations Where IDWorkstation=" +
                  std::to_string(idWorkstation))
        .AsInteger();
  }

  VirtualClock clock_{EncodeDateTime({2026, 3, 14, 10, 0, 0, 0})};
  int32_t group_ = 0;
  int32_t plan_ = 0;
};

}  // namespace qw::test
