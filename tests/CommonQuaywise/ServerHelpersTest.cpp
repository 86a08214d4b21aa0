#include "CommonQuaywise/ServerHelpers.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "CommonQuaywise/HtmlText.h"
#include "CommonQuaywise/Translator.h"
#include "platform/FormatSettings.h"
#include "platform/Process.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

TEST(ServerHelpers, AccessCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = RandomAccessCode();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) ASSERT_NE(kAccessCodeCharacters.find(c), std::string_view::npos) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(kAccessCodeCharacters.size(), 30u);
  for (char c : std::string_view("IJOWY0"))
    EXPECT_EQ(kAccessCodeCharacters.find(c), std::string::npos);
}

TEST(ServerHelpers, BackupNamesAndTheirDates) {
  test::VirtualClock clock(CivilDateTime{2026, 7, 4, 9, 5, 7, 0});
  TFormatSettings saved = FormatSettings();
  TFormatSettings fs = saved;
  fs.LongTimeFormat = "hh:nn:ss";
  SetFormatSettings(fs);
  std::string a = GetBackupFileName("/backup/Complete/Access/");
  std::string b = GetBackupFileName("/backup/Complete/Access");
  std::string images = GetImagesBackupFileName("/backup/Images/MySQL\\");
  SetFormatSettings(saved);
  EXPECT_EQ(a, "/backup/Complete/Access/User_Archive_2026_07_04_09_05_07.Zip");
  EXPECT_EQ(a, b);
  EXPECT_EQ(images, "/backup/Images/MySQL/Images_2026_07_04_09_05_07.Zip");
  EXPECT_EQ(BackupFileDate(LastPathComponent(a)), EncodeDate(2026, 7, 4));
  EXPECT_EQ(BackupFileDate("Images_2019_12_31_23_59_59.Zip"), EncodeDate(2019, 12, 31));
  for (const char* bad :
       {"notes.txt", "User_Archive_20xx_01_02.Zip", "User_Archive_2026_13_01.Zip"})
    EXPECT_THROW(BackupFileDate(bad), std::invalid_argument) << bad;
}

TEST(ServerHelpers, AddressAndPathTexts) {
  EXPECT_EQ(IPNetworkPrefix("192.168.1.1"), "192.168.1");
  EXPECT_EQ(IPNetworkPrefix("10.0.0"), "10.0.0");
  const struct {
    const char* address;
    bool isPrivate;
  } cases[] = {
      {"10.1.2.3", true},     {"10.0.0.0", true},
      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"192.168.0.9", true},  {" 192.168.1.1 ", true},
      {"172.15.0.1", false},  {"172.32.0.1", false},
      {"172.200.1.1", false}, {"172.217.0.1", false},
      {"192.169.0.1", false}, {"127.0.0.1", false},
      {"8.8.8.8", false},     {"10.example.com", false},
      {"192.168.1", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateIPAddress(c.address), c.isPrivate) << c.address;
  EXPECT_EQ(LastPathComponent("C:\\Data\\Torvanelle Quaywise Access DB"),
            "Torvanelle Quaywise Access DB");
  EXPECT_EQ(LastPathComponent("/var/lib/x"), "x");
  EXPECT_EQ(LastPathComponent("plain"), "plain");
}

TEST(ServerHelpers, RemoteMacOfAnUnknownComputerIsAllZeros) {
  EXPECT_EQ(GetRemoteMacAddress(""), "00-00-00-00-00-00");
  EXPECT_EQ(GetRemoteMacAddress("\\\\no-such-host.invalid"), "00-00-00-00-00-00");
}

TEST(ServerHelpers, PhoneNumbers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"347 123 4567", "00393471234567"},    // national mobile
      {"06 1234567", "0039061234567"},       // national with trunk 0
      {"0039 06 1234567", "0039061234567"},  // already international
      {"+39 06 1234567", "0039061234567"},   // "+" becomes "00"
      {"5", "5"},                            // one character: untouched
      {"", ""},
      {"*21#", "*21#"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePhoneNumber(c.in, "0039"), c.out) << c.in;
}

class TextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::string(QW_SOURCE_DIR_PATH) + "/data/language.txt",
                               data_.File("language.txt"));
    ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
  }
  test::ScopedDataFolder data_;
};

TEST_F(TextsTest, Durations) {
  auto hm = [](int h, int m) { return (h * 60 + m) / 1440.0; };
  EXPECT_EQ(DurationText(1 + hm(2, 0)), "1 " + Translate(94) + ",2 " + Translate(233));
  EXPECT_EQ(DurationText(3 + hm(1, 1)),
            "3 " + Translate(95) + ",1 " + Translate(157) + ",1 " + Translate(234));
  EXPECT_EQ(DurationText(hm(0, 45) + 30 / 86400.0), "45 " + Translate(235));
  EXPECT_EQ(DurationText(59 / 86400.0), "");
  EXPECT_EQ(DurationText(0), "");
  EXPECT_EQ(DurationText(-1), "");
}

TEST_F(TextsTest, TermsOfUsePageEscapesCustomerFields) {
  EXPECT_THROW(BuildTermsOfUsePage(nullptr), std::runtime_error);
  test::WriteFile(data_.File("TermsOfUse.htm"),
                  "<p>Dear %FirstName% %LASTNAME% of %city% (%PROVINCE%), %COUNTRY%, "
                  "%ADDRESS%, born %BORNDATE%</p>");
  EXPECT_EQ(BuildTermsOfUsePage(nullptr),
            "<p>Dear %FirstName% %LASTNAME% of %city% (%PROVINCE%), %COUNTRY%, %ADDRESS%, born "
            "%BORNDATE%</p>");
  TTermsOfUseCustomer c{"<script>x</script>", "O'Neil & \"Co\"", "IT", "", "Rome", "RM",
                        "1990-01-02"};
  EXPECT_EQ(BuildTermsOfUsePage(&c),
            "<p>Dear &lt;script&gt;x&lt;/script&gt; O&#39;Neil &amp; &quot;Co&quot; of Rome "
            "(RM), IT, , born 1990-01-02</p>");
}

TEST(HtmlText, Escapes) {
  EXPECT_EQ(HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  EXPECT_EQ(HtmlEscape("plain \xE8"), "plain \xE8");
}

TEST(Firewall, ScriptsTouchOnlyOurTable) {
  for (bool enable : {false, true}) {
    std::string s = FirewallScript(enable, TServerPorts{{22, 9393}, {67}});
    EXPECT_EQ(s.find("flush ruleset"), std::string::npos);
    EXPECT_EQ(s.rfind("table inet quaywise_firewall {}\ndelete table inet quaywise_firewall\n", 0),
              0u);
    EXPECT_EQ(s.find("policy drop") != std::string::npos, enable);
  }
}

TEST(Firewall, SwitchesOurTableAndLeavesOthersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
  if (!FindExecutable("nft")) GTEST_SKIP() << "nft is not installed (package nftables)";
  const std::string failure = test::InPrivateNetwork([] {
    auto nft = [](std::vector<std::string> args) {
      args.insert(args.begin(), "nft");
      return RunProcess(args);
    };
    ASSERT_EQ(nft({"add", "table", "inet", "shop_own"}).exitCode, 0);
    ASSERT_EQ(nft({"add", "chain", "inet", "shop_own", "keep"}).exitCode, 0);

    const TServerPorts ports{{22, 9393}, {67, 9392}};
    EXPECT_TRUE(SetWindowsFirewallMode(true, ports));
    EXPECT_TRUE(SetWindowsFirewallMode(true, ports));  // again: one table, one chain
    ProcessResult listed = nft({"list", "table", "inet", kFirewallTable});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.output.find("policy drop"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("9393"), std::string::npos) << listed.output;
    ProcessResult all = nft({"list", "ruleset"});
    size_t first = all.output.find("chain input");
    EXPECT_EQ(all.output.find("chain input", first + 1), std::string::npos) << all.output;

    EXPECT_TRUE(SetWindowsFirewallMode(false, ports));
    EXPECT_NE(nft({"list", "table", "inet", kFirewallTable}).exitCode, 0);
    EXPECT_TRUE(SetWindowsFirewallMode(false, ports));  // already off
    EXPECT_EQ(nft({"list", "chain", "inet", "shop_own", "keep"}).exitCode, 0);
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qw
