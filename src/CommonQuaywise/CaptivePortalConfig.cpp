#include "CommonQuaywise/CaptivePortalConfig.h"

#include <sys/stat.h>

#include "platform/IniFile.h"

namespace qw {

namespace {

constexpr const char* kSection = kCaptivePortalSection;
constexpr const char* kBlockNames[] = {"Top", "Bottom", "Tips"};
constexpr const char* kFirstLoadingHeader = "Hotspot WI-FI Area";

// Texts that a portal shows until its operator has saved texts of his own.
enum FirstLoadingText : int {
  kLoginPageTop = 1218,
  kControlPanelTop = 1225,
  kSmsRegistrationTop = 1066,
  kSmsRegistrationBottom = 1222,
  kTicketPurchaseTips = 1243,
  kLoginSucceededTop = 1208,
};

std::string SlotKey(const std::string& block, const char* name, int slot) {
  return block + "." + name + std::to_string(slot);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void TPageWebMessage::LoadFromIni(const TIniFile& ini, const std::string& block, int slot) {
  for (int l = 0; l < kPortalLanguages; ++l)
    HtmlMsg[l] =
        ini.ReadString(kSection, SlotKey(block, "HtmlMsg", slot) + "L" + std::to_string(l), "");
  DefaultColor = ini.ReadBool(kSection, SlotKey(block, "DefaultColor", slot), true);
  DefaultFontStyle = ini.ReadBool(kSection, SlotKey(block, "DefaultFontStyle", slot), true);
  DefaultImage = ini.ReadBool(kSection, SlotKey(block, "DefaultImage", slot), true);
  DefaultFontHeight = ini.ReadBool(kSection, SlotKey(block, "DefaultFontHeight", slot), true);
  LoadFontFromIni(ini, kSection, SlotKey(block, "Font", slot), Font);
  // A point size gives a negative (character) height; such blocks show at 12 pixels.
  if (Font.Height < 0) Font.Height = 12;
  ImageFile = ini.ReadString(kSection, SlotKey(block, "ImageFile", slot), "");
  ImageWidth = ini.ReadInteger(kSection, SlotKey(block, "ImageWidth", slot), 100);
  ImageHeight = ini.ReadInteger(kSection, SlotKey(block, "ImageHeight", slot), 100);
}

void TPageWebMessage::SaveToIni(TIniFile& ini, const std::string& block, int slot) const {
  for (int l = 0; l < kPortalLanguages; ++l)
    ini.WriteString(kSection, SlotKey(block, "HtmlMsg", slot) + "L" + std::to_string(l),
                    HtmlMsg[l]);
  ini.WriteBool(kSection, SlotKey(block, "DefaultColor", slot), DefaultColor);
  ini.WriteBool(kSection, SlotKey(block, "DefaultFontStyle", slot), DefaultFontStyle);
  ini.WriteBool(kSection, SlotKey(block, "DefaultImage", slot), DefaultImage);
  ini.WriteBool(kSection, SlotKey(block, "DefaultFontHeight", slot), DefaultFontHeight);
  SaveFontToIni(ini, kSection, SlotKey(block, "Font", slot), Font);
  ini.WriteString(kSection, SlotKey(block, "ImageFile", slot), ImageFile);
  ini.WriteInteger(kSection, SlotKey(block, "ImageWidth", slot), ImageWidth);
  ini.WriteInteger(kSection, SlotKey(block, "ImageHeight", slot), ImageHeight);
}

TCaptivePortalConfig::TCaptivePortalConfig(std::string dataFolder, std::string themesFolder,
                                           TranslateInFn translateIn)
    : dataFolder_(std::move(dataFolder)),
      themesFolder_(std::move(themesFolder)),
      translateIn_(std::move(translateIn)) {}

std::string TCaptivePortalConfig::IniFileName() const {
  return dataFolder_ + "/" + kCaptivePortalFileName;
}

void TCaptivePortalConfig::Load() {
  TIniFile ini(IniFileName());
  LoadFromIni(ini);
}

void TCaptivePortalConfig::Save() const {
  TIniFile ini(IniFileName());
  SaveToIni(ini);
  ini.UpdateFile();
}

std::string TCaptivePortalConfig::UsableTheme(const std::string& theme) const {
  // The name becomes part of a path: one plain folder name only.
  if (theme.empty() || theme.find_first_of("/\\") != std::string::npos ||
      theme.find("..") != std::string::npos)
    return kDefaultTheme;
  if (!IsRegularFile(themesFolder_ + "/" + theme + "/Style.css")) return kDefaultTheme;
  return theme;
}

void TCaptivePortalConfig::LoadFromIni(const TIniFile& ini) {
  UseWebRegistration = ini.ReadBool(kSection, "WEBRegistration.UseWebRegistration", false);
  WebRegistrationNavigationMode =
      static_cast<uint8_t>(ini.ReadInteger(kSection, "WEBRegistration.NavigationMode", 1));
  WebRegistrationIDWeeklyRatePlan =
      ini.ReadInteger(kSection, "WEBRegistration.IDWeeklyRatePlan", 0);
  WebRegistrationIDGroup = ini.ReadInteger(kSection, "WEBRegistration.IDGroup", 0);
  AllowTickets = ini.ReadBool(kSection, "AllowTickets", true);
  AllowTicketsPurchaising = ini.ReadBool(kSection, "AllowTicketsPurchaising", true);
  DefaultBackgroungColor = ini.ReadBool(kSection, "DefaultBackgroungColor", true);
  DefaultBackgroundImage = ini.ReadBool(kSection, "DefaultBackgroundImage", true);
  BackgroundColor = ini.ReadInteger(kSection, "BackgroundColor", 0xFFFFFF);
  BackgroundImage = ini.ReadString(kSection, "BackgroundImage", "");
  Theme = UsableTheme(ini.ReadString(kSection, "Theme", kDefaultTheme));

  AllowUserPrepaidRecharges = ini.ReadBool(kSection, "AllowUserPrepaidRecharges", true);
  AllowNavigationModeChange = ini.ReadBool(kSection, "AllowNavigationModeChange", true);
  AllowLoginPassword = ini.ReadBool(kSection, "AllowLoginPassword", true);
  ShowTermsOfUse = ini.ReadBool(kSection, "ShowTermsOfUse", false);
  for (int m = 0; m < 4; ++m)
    PermittedNavigationMode[m] =
        ini.ReadBool(kSection, "PermittedNavigationMode" + std::to_string(m + 1), true);

  for (int p = 0; p < kPortalPageSlots; ++p) {
    Pages[p].Top.LoadFromIni(ini, kBlockNames[0], p);
    Pages[p].Bottom.LoadFromIni(ini, kBlockNames[1], p);
    Pages[p].Tips.LoadFromIni(ini, kBlockNames[2], p);
  }

  if (ini.ReadBool(kSection, "FirstLoading", true)) ApplyFirstLoadingTexts();
}

void TCaptivePortalConfig::ApplyFirstLoadingTexts() {
  for (int l = 0; l < kPortalLanguages; ++l) {
    auto text = [&](int id) { return translateIn_ ? translateIn_(id, l) : std::string(); };
    Pages[0].Top.HtmlMsg[l] = kFirstLoadingHeader;
    Pages[2].Top.HtmlMsg[l] = text(kControlPanelTop);
    Pages[1].Top.HtmlMsg[l] = text(kLoginPageTop);
    Pages[4].Top.HtmlMsg[l] = text(kSmsRegistrationTop);
    Pages[4].Bottom.HtmlMsg[l] = text(kSmsRegistrationBottom);
    Pages[7].Tips.HtmlMsg[l] = text(kTicketPurchaseTips);
    Pages[8].Top.HtmlMsg[l] = text(kLoginSucceededTop);
  }
}

void TCaptivePortalConfig::SaveToIni(TIniFile& ini) const {
  ini.WriteBool(kSection, "WEBRegistration.UseWebRegistration", UseWebRegistration);
  ini.WriteInteger(kSection, "WEBRegistration.NavigationMode", WebRegistrationNavigationMode);
  ini.WriteInteger(kSection, "WEBRegistration.IDWeeklyRatePlan", WebRegistrationIDWeeklyRatePlan);
  ini.WriteInteger(kSection, "WEBRegistration.IDGroup", WebRegistrationIDGroup);
  ini.WriteBool(kSection, "AllowTickets", AllowTickets);
  ini.WriteBool(kSection, "AllowTicketsPurchaising", AllowTicketsPurchaising);
  ini.WriteBool(kSection, "DefaultBackgroungColor", DefaultBackgroungColor);
  ini.WriteBool(kSection, "DefaultBackgroundImage", DefaultBackgroundImage);
  ini.WriteInteger(kSection, "BackgroundColor", BackgroundColor);
  ini.WriteString(kSection, "BackgroundImage", BackgroundImage);
  ini.WriteString(kSection, "Theme", Theme);
  ini.WriteBool(kSection, "AllowUserPrepaidRecharges", AllowUserPrepaidRecharges);
  ini.WriteBool(kSection, "AllowNavigationModeChange", AllowNavigationModeChange);
  ini.WriteBool(kSection, "AllowLoginPassword", AllowLoginPassword);
  ini.WriteBool(kSection, "ShowTermsOfUse", ShowTermsOfUse);
  for (int m = 0; m < 4; ++m)
    ini.WriteBool(kSection, "PermittedNavigationMode" + std::to_string(m + 1),
                  PermittedNavigationMode[m]);
  for (int p = 0; p < kPortalPageSlots; ++p) {
    Pages[p].Top.SaveToIni(ini, kBlockNames[0], p);
    Pages[p].Bottom.SaveToIni(ini, kBlockNames[1], p);
    Pages[p].Tips.SaveToIni(ini, kBlockNames[2], p);
  }
  ini.WriteBool(kSection, "FirstLoading", false);
}

}  // namespace qw
