#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

class TIniFile;

// A font as the portal's page blocks describe it: name, colour (red in the low byte), size
// and style. The size is kept as a height in pixels at 96 pixels per inch: a negative
// height is a character height (what a point size gives), a positive one a cell height.
struct TFont {
  static constexpr int kPixelsPerInch = 96;

  std::string Name = "Tahoma";
  int32_t Color = 0;
  int32_t Height = -11;  // 8 points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;

  // Points from the height, and back; rounded half away from zero.
  int32_t Size() const;
  void SetSize(int32_t points);

  bool operator==(const TFont&) const = default;
};

// The font under prefix + "_Font Name", "_Font Color", "_Font Size" (points), "_Font Bold",
// "_Font Italic", "_Font Underline", "_Font StrikeOut" of a section. Loading reads in that
// order with the font's current values as defaults.
void LoadFontFromIni(const TIniFile& ini, std::string_view section, const std::string& prefix,
                     TFont& font);
void SaveFontToIni(TIniFile& ini, std::string_view section, const std::string& prefix,
                   const TFont& font);

}  // namespace qw
