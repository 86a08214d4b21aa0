#include "platform/Font.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/IniFile.h"

namespace qw {

namespace {

// a * b / c rounded half away from zero, kept within 32 bits: a size read from a file can
// be any integer, and its height must stay one too.
int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  int64_t p = static_cast<int64_t>(a) * b;
  int64_t q = (std::llabs(p) + c / 2) / c;
  return static_cast<int32_t>(std::clamp<int64_t>(p < 0 ? -q : q, -INT32_MAX, INT32_MAX));
}

}  // namespace

int32_t TFont::Size() const {
  return -MulDiv(Height, 72, kPixelsPerInch);
}

void TFont::SetSize(int32_t points) {
  Height = -MulDiv(points, kPixelsPerInch, 72);
}

void LoadFontFromIni(const TIniFile& ini, std::string_view section, const std::string& prefix,
                     TFont& font) {
  font.Name = ini.ReadString(section, prefix + "_Font Name", font.Name);
  font.Color = ini.ReadInteger(section, prefix + "_Font Color", font.Color);
  font.SetSize(ini.ReadInteger(section, prefix + "_Font Size", font.Size()));
  font.Bold = ini.ReadBool(section, prefix + "_Font Bold", font.Bold);
  font.Italic = ini.ReadBool(section, prefix + "_Font Italic", font.Italic);
  font.Underline = ini.ReadBool(section, prefix + "_Font Underline", font.Underline);
  font.StrikeOut = ini.ReadBool(section, prefix + "_Font StrikeOut", font.StrikeOut);
}

void SaveFontToIni(TIniFile& ini, std::string_view section, const std::string& prefix,
                   const TFont& font) {
  ini.WriteString(section, prefix + "_Font Name", font.Name);
  ini.WriteInteger(section, prefix + "_Font Color", font.Color);
  ini.WriteInteger(section, prefix + "_Font Size", font.Size());
  ini.WriteBool(section, prefix + "_Font Bold", font.Bold);
  ini.WriteBool(section, prefix + "_Font Italic", font.Italic);
  ini.WriteBool(section, prefix + "_Font Underline", font.Underline);
  ini.WriteBool(section, prefix + "_Font StrikeOut", font.StrikeOut);
}

}  // namespace qw
