#include "CommonQuaywise/SharedHelpers.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "CommonQuaywise/Folders.h"
#include "support/DataFolder.h"

namespace qw {
namespace {

TEST(SharedHelpers, ProgramIdentity) {
  EXPECT_TRUE(IsServerExeName("QuaywiseServer"));
  EXPECT_TRUE(IsServerExeName("QUAYWISESERVER"));
  EXPECT_FALSE(IsServerExeName("QuaywiseServer.exe"));
  EXPECT_FALSE(IsServerExeName("test_CommonQuaywise"));
  EXPECT_FALSE(IsServerExe());  // this is the test binary
}

TEST(SharedHelpers, PrepaidTicketCodes) {
  struct Case {
    std::string text;
    bool isCode;
  } cases[] = {
      {"PREPAIDTICKETAB12CD34", true},
      {"prepaidticketab12cd34", true},
      {"PrepaidTicket12345678", true},
      {"PREPAIDTICKETAB12CD3", false},
      {"PREPAIDTICKETAB12CD345", false},
      {"PREPAIDTICKXTAB12CD34", false},
      {"AB12CD34", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrepaidTicketCode(c.text), c.isCode) << c.text;
  std::string code = "prepaidticketAB12cd34";
  StripPrepaidTicketPrefix(code);
  EXPECT_EQ(code, "AB12cd34");
  StripPrepaidTicketPrefix(code);
  EXPECT_EQ(code, "AB12cd34");
}

TEST(SharedHelpers, VersionAndSizeTexts) {
  struct Case {
    int32_t version;
    std::string text;
  } versions[] = {{429, "4.29"},   {400, "4.0"}, {401, "4.01"}, {1000, "10.0"},
                  {1001, "10.01"}, {5, "0.05"},  {403, "4.03"}};
  for (const auto& c : versions) EXPECT_EQ(VersionToText(c.version), c.text) << c.version;

  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(KBytesToText(1048576, comma), "1,00 GB");
  EXPECT_EQ(KBytesToText(1572864, TFormatSettings{}), "1.50 GB");
  EXPECT_EQ(KBytesToText(1000, TFormatSettings{}), "0.98 MB");
  EXPECT_EQ(KBytesToText(1152, TFormatSettings{}), "1.13 MB");  // 1.125: half away from zero
  EXPECT_EQ(KBytesToText(0, TFormatSettings{}), "0.00 MB");
  EXPECT_EQ(FormatAmountText(Money::FromUnits(12345678), TFormatSettings{}), "1,234.57");
}

TEST(SharedHelpers, TextHelpers) {
  struct Case {
    std::string in, out;
  } parens[] = {
      {"  Realtek PCIe (Ethernet 2)  ", "Ethernet 2"},
      {"no parentheses", "no parentheses"},
      {"a (b) (c)", "b"},
      {"only (open", "only (open"},
      {"close) only", "close) only"},
      {"x) y (z)", "z"},
  };
  for (const auto& c : parens) EXPECT_EQ(ExtractParenthesized(c.in), c.out) << c.in;

  EXPECT_EQ(HexToString("41 42-4a"), "ABJ");
  EXPECT_EQ(HexToString("414"), std::string("A\x04"));
  EXPECT_EQ(HexToString("zz"), "");
  EXPECT_EQ(HexToString("00ff"), std::string("\x00\xFF", 2));

  const std::string text = "Name=Rossi\r\nEMAIL=a@b.c\r\nemail=second\r\nEmpty=\r\nNote=x=y";
  EXPECT_EQ(ValueFromText(text, "email"), "a@b.c");
  EXPECT_EQ(ValueFromText(text, "Note"), "x=y");
  EXPECT_EQ(ValueFromText(text, "Empty"), "");
  EXPECT_EQ(ValueFromText(text, "Nam"), "");
}

TEST(SharedHelpers, RandomLetters) {
  const std::string a = RandomLetters(25), b = RandomLetters(25);
  ASSERT_EQ(a.size(), 25u);
  for (char c : a + b) EXPECT_TRUE(c >= 'a' && c <= 'z') << c;
  EXPECT_NE(a, b);  // two clock-seeded draws in the same tick would be equal
  EXPECT_EQ(RandomLetters(0), "");
}

TEST(SharedHelpers, MemoryInUseFollowsAllocations) {
  const uint32_t before = GetMemoryInUse();
  constexpr size_t kSize = 32 * 1024 * 1024;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const uint32_t during = GetMemoryInUse();
  EXPECT_GE(during, before + kSize - 1024 * 1024);
  block.reset();
  EXPECT_LT(GetMemoryInUse(), during - kSize / 2);
}

TEST(SharedHelpers, ExpandPathMacros) {
  test::ScopedDataFolder data;
  std::filesystem::create_directories(data.File("Data Files"));
  const std::string parent = data.Root() + "/Torvanelle";
  EXPECT_EQ(ExpandPathMacros("%windir%\\system32"), parent + "/Windows/SYSTEM32");
  EXPECT_EQ(
      ExpandPathMacros(" %allusersprofile%\\Torvanelle\\Torvanelle Quaywise\\data files\\x.doc"),
      parent + "/Torvanelle Quaywise/Data Files/X.DOC");
  EXPECT_EQ(ExpandPathMacros(GetDataFolder(true) + "/Data Files"),
            parent + "/Torvanelle Quaywise/Data Files");
  EXPECT_EQ(ExpandPathMacros("D:\\Files\\a.txt"), parent + "/Drives/D/FILES/A.TXT");
  EXPECT_EQ(ExpandPathMacros("   "), "");
  EXPECT_THROW(ExpandPathMacros("C:\\ProgramData\\..\\..\\etc\\passwd"), EPathRefused);
  EXPECT_THROW(ExpandPathMacros("/etc/passwd"), EPathRefused);
}

TEST(RunConsoleCommand, ReturnsOutputAndErrorsJoined) {
  const std::string out = RunConsoleCommand({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_NE(out.find("out\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
  // Arguments stay arguments: nothing is run by a shell.
  EXPECT_EQ(RunConsoleCommand({"echo", "a; touch /tmp/never", "$HOME"}),
            "a; touch /tmp/never $HOME\n");
  EXPECT_EQ(RunConsoleCommand({"/nonexistent/program"}), "");
  EXPECT_EQ(RunConsoleCommand({}), "");
}

TEST(RunCommandLine, WaitsAtMostTwoSeconds) {
  EXPECT_FALSE(RunCommandLine({"/nonexistent/program"}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunCommandLine({"true"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunCommandLine({"sleep", "3"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_LT(waited, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace qw
