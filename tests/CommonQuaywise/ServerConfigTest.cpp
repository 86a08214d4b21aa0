#include "CommonQuaywise/ServerConfig.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/FormatSettings.h"
#include "platform/IniFile.h"
#include "support/DataFolder.h"
#include "support/RegionalSettings.h"
#include "support/ShopEnvironment.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using config::Kind;

config::Value Get(const config::Key& key, TServerConfig& c) {
  return std::visit([&](auto ref) -> config::Value { return ref(c); }, key.field);
}

void Set(const config::Key& key, TServerConfig& c, const config::Value& value) {
  std::visit(
      [&](auto ref) {
        using T = std::remove_reference_t<decltype(ref(c))>;
        ref(c) = std::get<T>(value);
      },
      key.field);
}

// A value of the key's type that differs from its default and survives the file.
config::Value NonDefault(const config::Key& key, const config::Value& def, int i) {
  switch (key.kind) {
    case Kind::Text:
      if (key.flags & config::kLineMarkers)
        return std::string("line\r\nbreak") + char('a' + i % 26);
      return std::get<std::string>(def) + "x" + std::to_string(i);
    case Kind::Boolean:
      return !std::get<bool>(def);
    case Kind::Integer:
      return std::get<int32_t>(def) + 1000 + i;
    case Kind::Integer64:
      return int64_t{5000000000} + i;  // beyond 32 bits
    case Kind::Byte:
      return static_cast<uint8_t>(std::get<uint8_t>(def) + 3 + i % 200);
    case Kind::Float:
      return std::get<double>(def) + 1.5 + i * 0.25;
    case Kind::Amount:
      return std::get<Money>(def) + Money::FromDouble(1.25 + i * 0.01);
    case Kind::DateTime:
      return EncodeDateTime({2025, 3, 4, 5, 6, i % 60, 0});
    case Kind::Time:
      return EncodeTime(0, 5, i % 60, 0);
  }
  return def;
}

std::string Describe(const config::Key& key) {
  return std::string(key.section) + "/" + key.name;
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings_ = FormatSettings();
    SetFormatSettings(test::DayFirstSettings('.'));
  }
  void TearDown() override {
    SetFormatSettings(savedSettings_);
    SetInternationalEdition(false);
  }

  TServerConfig::Environment Env() {
    TServerConfig::Environment env =
        test::ShopEnvironment(data_.DataFolder(), data_.Root() + "/Themes");
    env.currentLanguage = [this] { return language_; };
    env.translateIn = [](int id, int l) {
      return "text " + std::to_string(id) + "/" + std::to_string(l);
    };
    return env;
  }
  std::unique_ptr<TServerConfig> Create() { return std::make_unique<TServerConfig>(Env()); }
  std::string IniPath() const { return data_.File("QuaywiseServer.ini"); }
  std::string IniText() const { return test::ReadFile(IniPath()); }
  void WriteIni(const std::string& text) const { test::WriteFile(IniPath(), text); }
  size_t FilesInDataFolder() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(data_.DataFolder()), fs::directory_iterator()));
  }
  static TServerConfig::NetworkLookups Lookups(std::string address,
                                               std::vector<std::string> dns = {}) {
    TServerConfig::NetworkLookups lookups;
    lookups.publicAddress = [address] { return address; };
    lookups.dnsServers = [dns] { return dns; };
    return lookups;
  }

  test::VirtualClock clock_{CivilDateTime{2026, 12, 17, 15, 30, 0, 0}};
  TFormatSettings savedSettings_;
  test::ScopedDataFolder data_;
  int language_ = 1;
};

TEST_F(ServerConfigTest, WithoutAnyFileEveryKeyHasItsDefaultAndNothingIsWritten) {
  auto config = Create();
  TServerConfig::Environment env = Env();
  for (const config::Key& key : config::Keys())
    EXPECT_EQ(Get(key, *config), key.defaultValue(env)) << Describe(key);

  // The defaults themselves, as the shops know them.
  EXPECT_EQ(config->HostsAllowed.substr(0, 15), "www.paypal.com,");
  EXPECT_EQ(config->InExhaustionThresholdCredit, Money::FromDouble(0.25));
  EXPECT_EQ(config->InExhaustionThresholTraffic, 1000);
  EXPECT_DOUBLE_EQ(config->InExhaustionThresholTime, 2.0 / 1440);
  EXPECT_FALSE(config->LogURL);
  EXPECT_FALSE(config->UsersDeletionDisabled);
  EXPECT_EQ(config->UserDriveFolderPath, "\\\\SHOPPC\\Torvanelle Quaywise Data");
  EXPECT_EQ(config->DB.AccessDataPathname, data_.DataFolder() + "/Torvanelle Quaywise Access DB");
  EXPECT_EQ(config->DB.AccessDBPassword, "gufobrado");
  EXPECT_EQ(config->RadiusSharedSecret, "tarnwelk");
  EXPECT_DOUBLE_EQ(config->DB.LastResetCountersDate, EncodeDate(2026, 12, 17));
  EXPECT_DOUBLE_EQ(config->DB.LastCompleteBakup, clock_.Now() - 7);
  EXPECT_EQ(config->MountPrg,
            "\"%PROGRAMFILES%\\Daemon Tools Lite\\Daemon.exe\" -mount 0,\"%IMAGEFILENAME%\" "
            "%EXTRAPARAMS%");
  EXPECT_EQ(config->LoginRegistrazione, "59086");
  EXPECT_EQ(config->PasswordRegistrazione, "59086");
  EXPECT_EQ(config->PrefissoInternazionale, "0039");
  EXPECT_EQ(config->AvailableSMS, -1);
  EXPECT_EQ(config->NameAndLastNameRequired, 2);
  EXPECT_EQ(config->SMSText,
            "Dati di accesso : \r\rNome Utente : %LOGIN%\r\rPassword : %PASSWORD%");
  EXPECT_EQ(config->Checkout.RegisterLimitOperation, Money::FromDouble(0.1));
  EXPECT_TRUE(config->Checkout.AnswerTillQuestionsYes);
  EXPECT_DOUBLE_EQ(config->PercentageAccredited, 100.0);
  EXPECT_TRUE(config->NetworkList.empty());
  EXPECT_EQ(config->CaptivePortal.Theme, "Default");

  config->LoadNetworkSettings(Lookups("203.0.113.5", {"10.0.0.2"}));
  config->Load();
  EXPECT_EQ(FilesInDataFolder(), 0u) << "nothing is written without Save";
}

TEST_F(ServerConfigTest, EveryKeyRoundTripsThroughSaveAndLoad) {
  auto first = Create();
  TServerConfig::Environment env = Env();
  std::vector<config::Value> expected;
  int i = 0;
  for (const config::Key& key : config::Keys()) {
    expected.push_back(NonDefault(key, key.defaultValue(env), i++));
    Set(key, *first, expected.back());
  }
  first->NetworkList = {"PC-ONE", "pc two"};
  first->PublicServerAddress = "203.0.113.7";
  first->Save();
  {
    // Keys that Save leaves to the administrator are put there by hand.
    TIniFile ini(IniPath());
    i = 0;
    for (const config::Key& key : config::Keys()) {
      if (key.flags & config::kNotSaved) {
        EXPECT_FALSE(ini.ValueExists(key.section, key.name)) << Describe(key);
        if (const auto* text = std::get_if<std::string>(&expected[i]))
          ini.WriteString(key.section, key.name, *text);
        else
          ini.WriteInteger(key.section, key.name, std::get<int32_t>(expected[i]));
      }
      ++i;
    }
    ini.UpdateFile();
  }

  auto second = Create();
  i = 0;
  for (const config::Key& key : config::Keys())
    EXPECT_EQ(Get(key, *second), expected[i++]) << Describe(key);
  EXPECT_EQ(second->NetworkList, first->NetworkList);
  TServerConfig::NetworkLookups noLookup;
  noLookup.publicAddress = []() -> std::string {
    ADD_FAILURE() << "the address is in the file";
    return {};
  };
  second->LoadNetworkSettings(noLookup);
  EXPECT_EQ(second->PublicServerAddress, "203.0.113.7");
}

TEST_F(ServerConfigTest, TheFirstSaveWritesEveryKeyButTheAdministratorsOnes) {
  auto config = Create();
  config->LoadNetworkSettings(Lookups("198.51.100.4"));
  config->Save();
  TIniFile ini(IniPath());
  for (const config::Key& key : config::Keys())
    EXPECT_EQ(ini.ValueExists(key.section, key.name), !(key.flags & config::kNotSaved))
        << Describe(key);
  EXPECT_FALSE(ini.SectionExists("ExternalRadiusServer"));
  EXPECT_EQ(ini.ReadString("Misc", "Language", ""), "eng");
  EXPECT_EQ(ini.ReadString("Misc", "PublicServerAddress", ""), "198.51.100.4");
  EXPECT_EQ(ini.ReadString("NetworkList", "NumPc", ""), "0");
  EXPECT_EQ(ini.ReadString("Misc", "InExhaustionThresholTime", ""), "0:02:00");
  EXPECT_EQ(ini.ReadString("SMSAuthentication", "SMSText", ""),
            "Dati di accesso : #13##13#Nome Utente : %LOGIN%#13##13#Password : %PASSWORD%");
  EXPECT_EQ(IniText().substr(0, 8), "[Misc]\r\n");
  EXPECT_FALSE(fs::exists(data_.File("CaptivePortal.ini")));
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerConfigTest, AHandWrittenFileKeepsEveryLineThatDidNotChange) {
  const std::string handWritten =
      "; Settings of the shop \x96 edited by hand\r\n"
      "[Misc]\r\n"
      "DisconnectMinutes = 7 \r\n"
      "disconnectminutes=99\r\n"
      "Shop Name=Caff\xE8 Centrale\r\n"
      "HostsAllowed=www.example.com\r\n"
      "InExhaustionThresholdCredit=0.50\r\n"
      "LogURL=5\r\n"
      "RedirectMode=0\r\n"
      "\r\n"
      "; the administrator's own RADIUS server\r\n"
      "[ExternalRadiusServer]\r\n"
      "Hostname=radius.example.org\r\n"
      "SharedSecret=s3cr\xEAt\r\n"
      "\r\n"
      "[Custom]\r\n"
      "Anything=goes\r\n";
  WriteIni(handWritten);
  auto config = Create();
  EXPECT_EQ(config->DisconnectMinutes, 7);
  EXPECT_EQ(config->HostsAllowed, "www.example.com");
  EXPECT_TRUE(config->LogURL);
  EXPECT_EQ(config->RedirectMode, 0);
  EXPECT_EQ(config->ExternalRadiusServer.SharedSecret, "s3cr\xEAt");

  // The first save adds the missing keys; every line of the hand-written file is still
  // there, unchanged and in its order.
  config->Save();
  std::string saved = IniText();
  size_t from = 0;
  for (size_t start = 0; start < handWritten.size();) {
    size_t end = handWritten.find("\r\n", start) + 2;
    std::string line = handWritten.substr(start, end - start);
    size_t at = saved.find(line, from);
    ASSERT_NE(at, std::string::npos) << "lost or moved: " << line;
    from = at + line.size();
    start = end;
  }

  // A change touches its own line and nothing else; saving again changes nothing.
  config->DisconnectMinutes = 8;
  config->Save();
  std::string expected = saved;
  expected.replace(expected.find("DisconnectMinutes = 7 "), 22, "DisconnectMinutes=8");
  EXPECT_EQ(IniText(), expected);

  struct stat before {
  }, after{};
  ::stat(IniPath().c_str(), &before);
  config->Save();
  config->Save();
  ::stat(IniPath().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged configuration is not rewritten";
  EXPECT_EQ(IniText(), expected);
  EXPECT_EQ(config->ExternalRadiusServer.Hostname, "radius.example.org");
}

TEST_F(ServerConfigTest, UnreadableValuesFallBackToTheirDefaults) {
  struct Case {
    const char* section;
    const char* key;
    const char* text;
    char decimal;
    std::function<double(const TServerConfig&)> member;
    double expected;
  } cases[] = {
      {"Misc", "DisconnectMinutes", "abc", '.', [](auto& c) { return c.DisconnectMinutes; }, 5},
      {"Misc", "DisconnectMinutes", "", '.', [](auto& c) { return c.DisconnectMinutes; }, 5},
      {"Misc", "DisconnectMinutes", "9999999999", '.', [](auto& c) { return c.DisconnectMinutes; },
       5},
      {"Misc", "RedirectMode", "258", '.', [](auto& c) { return c.RedirectMode; }, 2},
      {"Misc", "RedirectMode", "-1", '.', [](auto& c) { return c.RedirectMode; }, 255},
      {"SMSAuthentication", "NameAndLastNameRequired", "258", '.',
       [](auto& c) { return c.NameAndLastNameRequired; }, 2},
      {"DB", "DBType", "MySQL", '.', [](auto& c) { return c.DB.DBType; }, 0},
      {"Misc", "LogOnlyHTTP", "yes", '.', [](auto& c) { return c.LogOnlyHTTP; }, 1},
      {"Misc", "LogOnlyHTTP", "0", '.', [](auto& c) { return c.LogOnlyHTTP; }, 0},
      {"Misc", "InExhaustionThresholdCredit", "0,75", '.',
       [](auto& c) { return c.InExhaustionThresholdCredit.ToDouble(); }, 0.25},
      {"Misc", "InExhaustionThresholdCredit", "0.75", '.',
       [](auto& c) { return c.InExhaustionThresholdCredit.ToDouble(); }, 0.75},
      {"Misc", "InExhaustionThresholdCredit", "0,75", ',',
       [](auto& c) { return c.InExhaustionThresholdCredit.ToDouble(); }, 0.75},
      {"Misc", "InExhaustionThresholdCredit", "0.75", ',',
       [](auto& c) { return c.InExhaustionThresholdCredit.ToDouble(); }, 0.25},
      {"PayPal", "PercentageAccredited", "ninety", '.',
       [](auto& c) { return c.PercentageAccredited; }, 100},
      {"Misc", "InExhaustionThresholTime", "soon", '.',
       [](auto& c) { return c.InExhaustionThresholTime; }, 2.0 / 1440},
      {"Misc", "InExhaustionThresholTime", "0:10:00", '.',
       [](auto& c) { return c.InExhaustionThresholTime; }, 10.0 / 1440},
      {"Backup", "LastCompleteBakup", "yesterday", '.',
       [](auto& c) { return c.DB.LastCompleteBakup; },
       EncodeDateTime({2026, 12, 10, 15, 30, 0, 0})},
      {"SMSAuthentication", "AvailableSMS", "many", '.', [](auto& c) { return c.AvailableSMS; },
       -1},
      {"Misc", "InExhaustionThresholTraffic", "2k", '.',
       [](auto& c) { return static_cast<double>(c.InExhaustionThresholTraffic); }, 1000},
  };
  for (const auto& c : cases) {
    SetFormatSettings(test::DayFirstSettings(c.decimal));
    WriteIni(std::string("[") + c.section + "]\r\n" + c.key + "=" + c.text + "\r\n");
    auto config = Create();
    EXPECT_DOUBLE_EQ(c.member(*config), c.expected)
        << c.section << "/" << c.key << "=" << c.text << " with " << c.decimal;
  }
}

TEST_F(ServerConfigTest, SecretBlanksAndSmsLineBreaks) {
  WriteIni(
      "[Misc]\r\nRadiusSharedSecret= tarn welk 2 \r\n"
      "[SMSAuthentication]\r\nSMSText=Login: %LOGIN%#13##10#Password: %PASSWORD%\r\n");
  auto config = Create();
  EXPECT_EQ(config->RadiusSharedSecret, "tarnwelk2");
  EXPECT_EQ(config->SMSText, "Login: %LOGIN%\r\nPassword: %PASSWORD%");

  config->RadiusSharedSecret = "a b c";
  config->SMSText = "one\r\ntwo\nthree";
  config->Save();
  TIniFile ini(IniPath());
  EXPECT_EQ(ini.ReadString("Misc", "RadiusSharedSecret", ""), "abc");
  EXPECT_EQ(ini.ReadString("SMSAuthentication", "SMSText", ""), "one#13##10#two#10#three");
  EXPECT_EQ(Create()->SMSText, "one\r\ntwo\nthree");
}

TEST_F(ServerConfigTest, NetworkSettingsComeFromTheFileOrTheLookups) {
  // The address in the file wins; DNS servers are asked only when both are empty.
  WriteIni("[Misc]\r\nPublicServerAddress=203.0.113.9\r\nDCHPDNSServer1=10.9.9.9\r\n");
  auto config = Create();
  config->LoadNetworkSettings(Lookups("198.51.100.1", {"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(config->PublicServerAddress, "203.0.113.9");
  EXPECT_EQ(config->DCHPDNSServer1, "10.9.9.9");
  EXPECT_EQ(config->DCHPDNSServer2, "");

  // Missing (or empty) address and DNS servers: from the system, in memory only.
  WriteIni("[Misc]\r\nPublicServerAddress=\r\n");
  config = Create();
  config->LoadNetworkSettings(Lookups("198.51.100.1", {"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(config->PublicServerAddress, "198.51.100.1");
  EXPECT_EQ(config->DCHPDNSServer1, "1.1.1.1");
  EXPECT_EQ(config->DCHPDNSServer2, "8.8.8.8");
  EXPECT_EQ(IniText(), "[Misc]\r\nPublicServerAddress=\r\n");
  config->Save();
  EXPECT_EQ(TIniFile(IniPath()).ReadString("Misc", "DCHPDNSServer2", ""), "8.8.8.8");

  config = Create();
  config->LoadNetworkSettings(Lookups("", {"1.1.1.1"}));
  EXPECT_EQ(config->DCHPDNSServer1, "1.1.1.1");
  EXPECT_EQ(config->PublicServerAddress, "198.51.100.1");
}

TEST_F(ServerConfigTest, TheLookupsFallbackAddressIsNeverSaved) {
  auto config = Create();
  config->LoadNetworkSettings(Lookups(kNoPublicAddress, {"10.0.0.1"}));
  EXPECT_EQ(config->PublicServerAddress, "localhost");
  config->Save();
  EXPECT_FALSE(TIniFile(IniPath()).ValueExists("Misc", "PublicServerAddress"));
  // The next start asks again and keeps what it finds.
  config = Create();
  config->LoadNetworkSettings(Lookups("203.0.113.20"));
  EXPECT_EQ(config->PublicServerAddress, "203.0.113.20");
  config->Save();
  EXPECT_EQ(TIniFile(IniPath()).ReadString("Misc", "PublicServerAddress", ""), "203.0.113.20");
}

TEST_F(ServerConfigTest, AShorterNetworkListLeavesTheOldEntriesBehind) {
  WriteIni("[NetworkList]\r\nNumPc=5\r\nPc1=A\r\nPc2=B\r\nPc3=C\r\nPc4=D\r\nPc5=E\r\n");
  auto config = Create();
  EXPECT_EQ(config->NetworkList, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  config->NetworkList = {"X", "Y", "Z"};
  config->Save();
  TIniFile ini(IniPath());
  EXPECT_EQ(ini.ReadInteger("NetworkList", "NumPc", 0), 3);
  EXPECT_EQ(ini.ReadString("NetworkList", "Pc4", ""), "D");
  EXPECT_EQ(ini.ReadString("NetworkList", "Pc5", ""), "E");
  EXPECT_EQ(Create()->NetworkList, config->NetworkList);

  WriteIni("[NetworkList]\r\nNumPc=2000000000\r\nPc1=A\r\n");
  EXPECT_EQ(Create()->NetworkList.front(), "A");  // a damaged count loads in bounded time
}

TEST_F(ServerConfigTest, DatabaseNameAndUserDriveFolder) {
  auto config = Create();
  config->DB.NomeDBSqlServer = "SqlDb";
  config->DB.NomeDBMySql = "MyDb";
  struct Case {
    uint8_t type;
    const char* name;
  } cases[] = {{0, ""}, {1, "SqlDb"}, {2, "MyDb"}, {3, ""}, {255, ""}};
  for (const auto& c : cases) {
    config->DB.DBType = c.type;
    EXPECT_EQ(config->GetDBName(), c.name) << int(c.type);
  }
  config->UserDriveFolderPath = "\\\\LOCALHOST\\Torvanelle Quaywise Data\\Users";
  EXPECT_EQ(config->GetUserDriveFolderPath(), "\\\\SHOPPC\\torvanelle quaywise data\\users");
  config->UserDriveFolderPath = "\\\\FileServer\\Share";
  EXPECT_EQ(config->GetUserDriveFolderPath(), "\\\\fileserver\\share");
}

// Section DB has one set of defaults: the settings struct the database module takes.
TEST_F(ServerConfigTest, DatabaseDefaultsAreThoseOfTheSettingsStruct) {
  auto fields = [](const TDatabaseSettings& s) {
    return std::tie(s.DBType, s.AccessDataPathname, s.AccessDBPassword, s.ServerNameMySql,
                    s.NomeDBMySql, s.UserNameMySql, s.PasswordMySql, s.PortMySql,
                    s.ServerNameSqlServer, s.NomeDBSqlServer, s.UserNameSqlServer,
                    s.PasswordSqlServer, s.IstanceSqlServer, s.PortSqlServer,
                    s.SqlServerWindowsAuthentication);
  };
  TDatabaseSettings defaults;
  defaults.AccessDataPathname = data_.File(kAccessDBFolderName);
  EXPECT_EQ(fields(Create()->DB), fields(defaults));
  // And the file written first holds them too.
  Create()->Save();
  TIniFile ini(IniPath());
  EXPECT_EQ(ini.ReadString("DB", "NomeDBMySql", ""), defaults.NomeDBMySql);
  EXPECT_EQ(ini.ReadString("DB", "PortMySql", ""), defaults.PortMySql);
  EXPECT_EQ(ini.ReadString("DB", "UserNameMySql", ""), defaults.UserNameMySql);
}

TEST_F(ServerConfigTest, DefaultsThatDependOnLanguageAndEdition) {
  language_ = 2;  // French
  auto config = Create();
  EXPECT_TRUE(config->LogURL);
  EXPECT_TRUE(config->UsersDeletionDisabled);
  config->Save();
  EXPECT_EQ(TIniFile(IniPath()).ReadString("Misc", "Language", ""), "fre");

  fs::remove(IniPath());
  language_ = 0;
  std::string nationalPage = Create()->URLReturnOK;
  SetInternationalEdition(true);
  config = Create();
  EXPECT_FALSE(config->LogURL);
  EXPECT_EQ(config->PrefissoInternazionale, "");
  EXPECT_EQ(config->LoginRegistrazione, "59086");
  EXPECT_NE(config->URLReturnOK, nationalPage);
  EXPECT_NE(config->URLReturnOK, config->URLReturnKO);
}

TEST_F(ServerConfigTest, CRLFMarkers) {
  EXPECT_EQ(EncodeCRLF("a\r\nb\rc\nd"), "a#13##10#b#13#c#10#d");
  EXPECT_EQ(DecodeCRLF("a#13##10#b#13#c#10#d"), "a\r\nb\rc\nd");
  EXPECT_EQ(DecodeCRLF(EncodeCRLF("#1#13 x")), "#1#13 x");
}

TEST_F(ServerConfigTest, TheProgramInstanceIsMissingUntilCreated) {
  EXPECT_THROW(ServerConfig->Load(), EInstanceMissing);
  ServerConfig.Set(Create());
  EXPECT_EQ(ServerConfig->DisconnectMinutes, 5);
  ServerConfig.Reset();
}

}  // namespace
}  // namespace qw
