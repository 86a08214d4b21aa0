#include "platform/Font.h"

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(Font, PointSizeAndPixelHeightConvertAt96PixelsPerInch) {
  struct Case {
    int32_t points;
    int32_t height;
  } cases[] = {{8, -11}, {10, -13}, {12, -16}, {-9, 12}, {0, 0}};
  for (const auto& c : cases) {
    TFont font;
    font.SetSize(c.points);
    EXPECT_EQ(font.Height, c.height) << c.points;
    EXPECT_EQ(font.Size(), c.points) << c.points;
  }
  // Sizes from a damaged file: the height stays a 32-bit integer, no overflow.
  for (int32_t points : {1610612736, INT32_MAX, INT32_MIN}) {
    TFont font;
    font.SetSize(points);
    EXPECT_EQ(font.Height, points > 0 ? -INT32_MAX : INT32_MAX) << points;
    EXPECT_EQ(font.Size(), points > 0 ? 1610612735 : -1610612735) << points;
  }
}

TEST(Font, KeysUnderAPrefixWithTheCurrentValuesAsDefaults) {
  test::TempDir dir;
  test::WriteFile(dir / "f.ini",
                  "[S]\r\nTop.Font2_Font Name=Verdana\r\nTop.Font2_Font Size=14\r\n"
                  "Top.Font2_Font Bold=1\r\nTop.Font2_Font Italic=junk\r\n");
  TIniFile ini(dir / "f.ini");
  TFont font;
  font.Color = 0x0000FF;
  font.Italic = true;
  LoadFontFromIni(ini, "S", "Top.Font2", font);
  EXPECT_EQ(font.Name, "Verdana");
  EXPECT_EQ(font.Size(), 14);
  EXPECT_EQ(font.Color, 0x0000FF);
  EXPECT_TRUE(font.Bold);
  EXPECT_TRUE(font.Italic);  // unreadable: kept
  EXPECT_FALSE(font.Underline);

  SaveFontToIni(ini, "S", "Bottom.Font0", font);
  TFont back;
  LoadFontFromIni(ini, "S", "Bottom.Font0", back);
  EXPECT_EQ(back, font);
  EXPECT_EQ(ini.ReadString("S", "Bottom.Font0_Font StrikeOut", ""), "0");
}

}  // namespace
}  // namespace qw
