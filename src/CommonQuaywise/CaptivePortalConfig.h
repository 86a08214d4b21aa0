#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Font.h"

namespace qw {

class TIniFile;

inline constexpr const char* kCaptivePortalFileName = "CaptivePortal.ini";
inline constexpr const char* kCaptivePortalSection = "CaptivePortal";
inline constexpr const char* kDefaultTheme = "Default";
inline constexpr int kPortalLanguages = 6;  // the language indexes 0..5
inline constexpr int kPortalPageSlots = 11;

// One message block of a portal page: an HTML text per language, its font and logo, and
// whether the theme's colour, font style, font size and image are kept instead.
class TPageWebMessage {
 public:
  std::array<std::string, kPortalLanguages> HtmlMsg;
  bool DefaultColor = true;
  bool DefaultFontStyle = true;
  bool DefaultFontHeight = true;
  bool DefaultImage = true;
  TFont Font;
  std::string ImageFile;
  int32_t ImageWidth = 100;
  int32_t ImageHeight = 100;

  // The block's keys, e.g. "Top.HtmlMsg2L1", "Top.Font2_Font Name", "Top.ImageWidth2".
  void LoadFromIni(const TIniFile& ini, const std::string& block, int slot);
  void SaveToIni(TIniFile& ini, const std::string& block, int slot) const;
};

// Slot 0 holds the header (top) and footer (bottom) of every page; 1 login, 2 control
// panel, 3 personal data, 4 SMS registration, 5 shop, 6 web registration and router
// set-up, 7 ticket purchase, 8 login succeeded, 9 login failed, 10 terms of use.
struct TPageSlot {
  TPageWebMessage Top;
  TPageWebMessage Bottom;
  TPageWebMessage Tips;
};

// The portal's options and page texts from CaptivePortal.ini in the data folder. Owned
// by the server configuration and read by callers that hold ServerLock, like it. The server only
// reads the file; Save exists for the tools that write it.
class TCaptivePortalConfig {
 public:
  // Text id in a language (0..5), falling back to English.
  using TranslateInFn = std::function<std::string(int id, int language)>;

  TCaptivePortalConfig(std::string dataFolder, std::string themesFolder, TranslateInFn translateIn);

  // Reads CaptivePortal.ini of the data folder; a missing file gives the defaults.
  // Raises std::system_error when the file exists but cannot be read.
  void Load();
  void LoadFromIni(const TIniFile& ini);
  // Writes every key that LoadFromIni reads, with FirstLoading off.
  void Save() const;
  void SaveToIni(TIniFile& ini) const;

  std::string IniFileName() const;

  std::string Theme = kDefaultTheme;
  bool AllowUserPrepaidRecharges = true;
  bool AllowNavigationModeChange = true;
  bool AllowLoginPassword = true;
  bool AllowTickets = true;
  bool AllowTicketsPurchaising = true;
  bool DefaultBackgroungColor = true;
  bool DefaultBackgroundImage = true;
  int32_t BackgroundColor = 0xFFFFFF;  // red in the low byte
  std::string BackgroundImage;
  std::array<bool, 4> PermittedNavigationMode = {true, true, true, true};  // modes 1..4
  bool ShowTermsOfUse = false;
  bool UseWebRegistration = false;
  uint8_t WebRegistrationNavigationMode = 1;
  int32_t WebRegistrationIDWeeklyRatePlan = 0;
  int32_t WebRegistrationIDGroup = 0;
  std::array<TPageSlot, kPortalPageSlots> Pages;

 private:
  // The theme when its folder holds Style.css and its name is one plain folder name,
  // else the default theme.
  std::string UsableTheme(const std::string& theme) const;
  void ApplyFirstLoadingTexts();

  std::string dataFolder_;
  std::string themesFolder_;
  TranslateInFn translateIn_;
};

}  // namespace qw
