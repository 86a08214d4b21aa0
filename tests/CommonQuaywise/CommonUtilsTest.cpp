#include "CommonQuaywise/CommonUtils.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(ReplaceAll, FollowsTheReplacementRules) {
  struct Case {
    std::string oldText, newText, text;
    bool wholeWord;
    std::string expected;
  } cases[] = {
      {"ab", "x", "aBcAB", false, "xcx"},
      {"a", "A", "a cat", false, "a cat"},  // equal ignoring case: nothing, not even case
      {"a", "aa", "aa", false, "aaaa"},     // inserted text is not searched again
      {"", "x", "abc", false, "abc"},       // empty old text finds nothing
      {"XXX", "Rossi", "Dear xxx, XXX", false, "Dear Rossi, Rossi"},
      {"id", "ID2", "id idx _id id", true, "ID2 idx _id ID2"},
      {"id", "n", "id,id.(id)", true, "n,n.(n)"},
      {"ab", "z", "abab", true, "abab"},  // each match is stepped over whole
      {"#13#", "\r", "a#13#b", false, "a\rb"},
      // The character before a match is that of the text as replaced so far.
      {".x", "a.", ".x.x", true, "a.a."},
      {".x", "ab", ".x.x", true, "ab.x"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    ReplaceAll(c.oldText, c.newText, text, c.wholeWord);
    EXPECT_EQ(text, c.expected) << c.oldText << " -> " << c.newText << " in " << c.text;
  }
  EXPECT_EQ(ReplaceAllStr("b", "", "abcb"), "ac");
}

TEST(CapitalizeWords, UpperCasesTheFirstLetterOfEachWord) {
  struct Case {
    std::string in;
    bool firstOnly;
    std::string out;
  } cases[] = {
      {"GRAND hotel.bar", false, "Grand Hotel.Bar"},
      {"1st floor", false, "1St Floor"},
      {"o'neil  x", false, "O'neil  X"},
      {"WRONG PASSWORD. TRY AGAIN", true, "Wrong password. try again"},
      {"  ..99 bottles", true, "  ..99 Bottles"},
      {"", false, ""},
      {"caff\xC8", false, "Caff\xC8"},  // only ASCII letters change
  };
  for (const auto& c : cases) EXPECT_EQ(CapitalizeWords(c.in, c.firstOnly), c.out) << c.in;
}

TEST(SplitText, CutsAtTheSeparator) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"  a , b ,c  ", {"a ", "b ", "c"}},  // trailing blanks before a separator stay
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {",a", {"", "a"}},
      {"a, ,b", {"a", "", "b"}},
      {"", {}},
      {"   ", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces = {"kept"};
    SplitText(c.in, ',', pieces);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(pieces, expected) << c.in;
  }
}

TEST(CommonUtils, SmallTextRoutines) {
  EXPECT_EQ(RemoveSpaces(" a b\tc "), "ab\tc");
  EXPECT_EQ(ZeroPadInt(7, 3), "007");
  EXPECT_EQ(ZeroPadInt(1234, 2), "1234");
  EXPECT_EQ(ZeroPadInt(-5, 3), "-05");
  EXPECT_EQ(UpperCase("abc\xE0z"), "ABC\xE0Z");
  EXPECT_EQ(Trim("\t\r\n x y \x01"), "x y");
  EXPECT_TRUE(SameText("Hello_1", "hELLO_1"));
  EXPECT_EQ(GetSystemVersionCode(), -1);
}

TEST(AmountToText, UsesTheRegionalSeparators) {
  TFormatSettings it;
  it.DecimalSeparator = ',';
  it.ThousandSeparator = '.';
  EXPECT_EQ(AmountToText(Money::FromUnits(12345678900), it), "1.234.567,89");
  EXPECT_EQ(AmountToText(Money::FromUnits(-5000), it), "-0,50");
  EXPECT_EQ(AmountToText(Money::FromUnits(12345), TFormatSettings{}), "1.23");  // 1.2345
  EXPECT_EQ(AmountToText(999.995, TFormatSettings{}), "1,000.00");
  EXPECT_EQ(AmountToText(Money(), TFormatSettings{}), "0.00");
}

TEST(IsDateText, FollowsTheShortDateFormat) {
  TFormatSettings dmy;
  dmy.ShortDateFormat = "dd/mm/yyyy";
  dmy.DateSeparator = '/';
  TFormatSettings mdy;  // M/d/yyyy
  TFormatSettings ymd;
  ymd.ShortDateFormat = "yyyy/mm/dd";
  ymd.DateSeparator = '-';
  struct Case {
    std::string text;
    const TFormatSettings* fs;
    bool ok;
  } cases[] = {
      {"31/12/2024", &dmy, true},
      {"31/12/2024", &mdy, false},
      {"12/31/2024", &mdy, true},
      {"29/02/2024", &dmy, true},
      {"29/02/2023", &dmy, false},
      {"1/2", &dmy, true},
      {"1/2/24", &dmy, true},
      {"2024-01-05", &ymd, true},
      {"2024/01/05", &ymd, false},
      {"", &dmy, false},
      {"x", &dmy, false},
      {"1/2/3/4", &dmy, false},
      {"10/10/2024 10:00", &dmy, false},
      {"00/10/2024", &dmy, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDateText(c.text, *c.fs), c.ok) << c.text;
}

TEST(IsInternetConnected, LooksForADefaultRouteThatIsUp) {
  const std::string heading =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string lan = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string def = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string down = "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_TRUE(HasDefaultRoute(heading + lan + def));
  EXPECT_FALSE(HasDefaultRoute(heading + lan));
  EXPECT_FALSE(HasDefaultRoute(heading + down));
  EXPECT_FALSE(HasDefaultRoute(""));
}

}  // namespace
}  // namespace qw
