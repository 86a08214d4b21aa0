#include "CommonQuaywise/CaptivePortalConfig.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class CaptivePortalConfigTest : public ::testing::Test {
 protected:
  CaptivePortalConfigTest() {
    fs::create_directories(Themes() + "/Default");
    test::WriteFile(Themes() + "/Default/Style.css", "body{}");
  }
  std::string Themes() const { return dir_ / "Themes"; }
  std::string IniPath() const { return dir_ / "CaptivePortal.ini"; }
  TCaptivePortalConfig Make() {
    return TCaptivePortalConfig(dir_.Path(), Themes(), [](int id, int language) {
      return "T" + std::to_string(id) + "." + std::to_string(language);
    });
  }
  TCaptivePortalConfig Loaded(const std::string& ini) {
    test::WriteFile(IniPath(), "[CaptivePortal]\r\n" + ini);
    TCaptivePortalConfig config = Make();
    config.Load();
    return config;
  }
  test::TempDir dir_;
};

// The blocks that carry a first-loading text, with its id (0 for the fixed header).
struct FirstLoadingBlock {
  int slot;
  TPageWebMessage TPageSlot::*block;
  int id;
};
const FirstLoadingBlock kFirstLoading[] = {
    {0, &TPageSlot::Top, 0},    {2, &TPageSlot::Top, 1225},    {1, &TPageSlot::Top, 1218},
    {4, &TPageSlot::Top, 1066}, {4, &TPageSlot::Bottom, 1222}, {7, &TPageSlot::Tips, 1243},
    {8, &TPageSlot::Top, 1208},
};

bool IsFirstLoadingBlock(int slot, TPageWebMessage TPageSlot::*block) {
  for (const auto& f : kFirstLoading)
    if (f.slot == slot && f.block == block) return true;
  return false;
}

TEST_F(CaptivePortalConfigTest, WithoutAFileTheDefaultsAndTheFirstLoadingTexts) {
  TCaptivePortalConfig config = Make();
  config.Load();
  EXPECT_FALSE(fs::exists(IniPath()));
  EXPECT_EQ(config.Theme, "Default");
  EXPECT_TRUE(config.AllowTickets);
  EXPECT_TRUE(config.AllowLoginPassword);
  EXPECT_FALSE(config.ShowTermsOfUse);
  EXPECT_FALSE(config.UseWebRegistration);
  EXPECT_EQ(config.WebRegistrationNavigationMode, 1);
  EXPECT_EQ(config.BackgroundColor, 0xFFFFFF);
  EXPECT_EQ(config.PermittedNavigationMode, (std::array<bool, 4>{true, true, true, true}));

  for (int l = 0; l < kPortalLanguages; ++l) {
    for (const auto& f : kFirstLoading) {
      std::string expected =
          f.id ? "T" + std::to_string(f.id) + "." + std::to_string(l) : "Hotspot WI-FI Area";
      EXPECT_EQ((config.Pages[f.slot].*f.block).HtmlMsg[l], expected) << f.slot << "/" << l;
    }
  }
  for (int p = 0; p < kPortalPageSlots; ++p) {
    for (auto block : {&TPageSlot::Top, &TPageSlot::Bottom, &TPageSlot::Tips}) {
      const TPageWebMessage& b = config.Pages[p].*block;
      if (!IsFirstLoadingBlock(p, block)) {
        for (const std::string& text : b.HtmlMsg) EXPECT_EQ(text, "") << "slot " << p;
      }
      EXPECT_TRUE(b.DefaultColor && b.DefaultFontStyle && b.DefaultFontHeight && b.DefaultImage);
      EXPECT_EQ(b.ImageWidth, 100);
      EXPECT_EQ(b.Font.Height, 12);  // the default 8-point font shows at 12 pixels
    }
  }
}

TEST_F(CaptivePortalConfigTest, StoredTextsStayWhenFirstLoadingIsOff) {
  TCaptivePortalConfig config = Loaded(
      "FirstLoading=0\r\n"
      "Top.HtmlMsg1L1=<b>Welcome</b>\r\n"
      "Tips.HtmlMsg5L3=Consejos\r\n"
      "Top.HtmlMsg0L0=Benvenuti\r\n");
  EXPECT_EQ(config.Pages[1].Top.HtmlMsg[1], "<b>Welcome</b>");
  EXPECT_EQ(config.Pages[5].Tips.HtmlMsg[3], "Consejos");
  EXPECT_EQ(config.Pages[0].Top.HtmlMsg[0], "Benvenuti");
  EXPECT_EQ(config.Pages[2].Top.HtmlMsg[0], "");

  // With FirstLoading on (or missing), the seven blocks get their texts over the stored ones.
  config = Loaded("Top.HtmlMsg1L1=<b>Welcome</b>\r\nTips.HtmlMsg5L3=Consejos\r\n");
  EXPECT_EQ(config.Pages[1].Top.HtmlMsg[1], "T1218.1");
  EXPECT_EQ(config.Pages[5].Tips.HtmlMsg[3], "Consejos");
}

TEST_F(CaptivePortalConfigTest, AThemeIsOnePlainFolderWithAStyleSheet) {
  fs::create_directories(Themes() + "/Blue");
  fs::create_directories(Themes() + "/Empty");
  test::WriteFile(Themes() + "/Blue/Style.css", "body{}");
  test::WriteFile(dir_ / "Style.css", "outside the themes");
  fs::create_directories(Themes() + "/Nested/Inner");
  test::WriteFile(Themes() + "/Nested/Inner/Style.css", "body{}");
  struct Case {
    const char* theme;
    const char* expected;
  } cases[] = {
      {"Blue", "Blue"},      {"Empty", "Default"},          {"Missing", "Default"},
      {"..", "Default"},     {"../Themes/Blue", "Default"}, {"Nested/Inner", "Default"},
      {"Blue\\", "Default"}, {"/tmp", "Default"},           {"", "Default"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Loaded(std::string("Theme=") + c.theme + "\r\n").Theme, c.expected) << c.theme;
}

TEST_F(CaptivePortalConfigTest, FontSizesBecomeTwelvePixelsAndKeysFollowTheScheme) {
  TCaptivePortalConfig config = Loaded(
      "FirstLoading=0\r\n"
      "Top.Font2_Font Size=10\r\n"
      "Top.Font2_Font Name=Verdana\r\n"
      "Top.Font2_Font Bold=1\r\n"
      "Bottom.Font3_Font Size=-20\r\n"
      "Tips.Font4_Font Size=0\r\n"
      "Top.DefaultColor2=0\r\n"
      "Top.ImageFile2=logo.png\r\n"
      "Top.ImageWidth2=320\r\n"
      "Top.ImageHeight2=abc\r\n"
      "WEBRegistration.NavigationMode=258\r\n"
      "PermittedNavigationMode3=0\r\n"
      "BackgroundColor=255\r\n");
  const TPageWebMessage& top = config.Pages[2].Top;
  EXPECT_EQ(top.Font.Height, 12);
  EXPECT_EQ(top.Font.Name, "Verdana");
  EXPECT_TRUE(top.Font.Bold);
  EXPECT_FALSE(top.DefaultColor);
  EXPECT_EQ(top.ImageFile, "logo.png");
  EXPECT_EQ(top.ImageWidth, 320);
  EXPECT_EQ(top.ImageHeight, 100);
  EXPECT_EQ(config.Pages[3].Bottom.Font.Height, 27);  // a size below zero gives its height
  EXPECT_EQ(config.Pages[4].Tips.Font.Height, 0);
  EXPECT_EQ(config.WebRegistrationNavigationMode, 2);
  EXPECT_EQ(config.PermittedNavigationMode, (std::array<bool, 4>{true, true, false, true}));
  EXPECT_EQ(config.BackgroundColor, 255);
}

TEST_F(CaptivePortalConfigTest, SaveWritesWhatLoadReadsWithFirstLoadingOff) {
  fs::create_directories(Themes() + "/Blue");
  test::WriteFile(Themes() + "/Blue/Style.css", "body{}");
  TCaptivePortalConfig config = Make();
  config.Load();
  config.Theme = "Blue";
  config.AllowTickets = false;
  config.WebRegistrationIDGroup = 4;
  config.Pages[6].Bottom.HtmlMsg[5] = "Rodap\xE9";
  config.Pages[6].Bottom.Font.Italic = true;
  config.Pages[6].Bottom.ImageHeight = 48;
  config.Save();
  EXPECT_EQ(TIniFile(IniPath()).ReadString("CaptivePortal", "FirstLoading", ""), "0");

  TCaptivePortalConfig back = Make();
  back.Load();
  EXPECT_EQ(back.Theme, "Blue");
  EXPECT_FALSE(back.AllowTickets);
  EXPECT_EQ(back.WebRegistrationIDGroup, 4);
  EXPECT_EQ(back.Pages[6].Bottom.HtmlMsg[5], "Rodap\xE9");
  EXPECT_TRUE(back.Pages[6].Bottom.Font.Italic);
  EXPECT_EQ(back.Pages[6].Bottom.ImageHeight, 48);
  EXPECT_EQ(back.Pages[4].Top.HtmlMsg[2], "T1066.2");  // the first-loading texts were saved
  EXPECT_EQ(back.Pages[6].Bottom.Font, config.Pages[6].Bottom.Font);
}

}  // namespace
}  // namespace qw
