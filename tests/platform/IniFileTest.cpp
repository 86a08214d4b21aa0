#include "platform/IniFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "support/RegionalSettings.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "test.ini"; }
  TIniFile Open(const std::string& content) {
    test::WriteFile(Path(), content);
    return TIniFile(Path());
  }
  test::TempDir dir_;
};

TEST_F(IniFileTest, ReadsLikeTheWindowsProfileFunctions) {
  TIniFile ini = Open(
      "orphan=before any section\r\n"
      "; a comment=not a key\r\n"
      "[Misc]\r\n"
      "  Name  =  padded value  \r\n"
      "Quoted=\"in quotes\"\r\n"
      "Single='single'\r\n"
      "HalfQuoted=\"open\r\n"
      "Empty=\r\n"
      "Dup=first\r\n"
      "DUP=second\r\n"
      ";Hidden=commented out\r\n"
      "novalue\r\n"
      "[\xC0rea]\r\n"
      "Cl\xE9=accented\r\n"
      "[misc]\r\n"
      "Later=in the second Misc\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Misc", "Name", "padded value"},
      {"MISC", "name", "padded value"},
      {"Misc", "Quoted", "in quotes"},
      {"Misc", "Single", "single"},
      {"Misc", "HalfQuoted", "\"open"},
      {"Misc", "Empty", ""},
      {"Misc", "Dup", "first"},
      {"Misc", "Hidden", "<default>"},
      {"Misc", "; a comment", "<default>"},
      {"Misc", "novalue", "<default>"},
      {"Misc", "Later", "<default>"},  // only the first of two sections counts
      {"Misc", "orphan", "<default>"},
      {"\xE0REA", "CL\xC9", "accented"},  // Windows-1252 letters fold too
      {"Missing", "Name", "<default>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected)
        << c.section << "/" << c.key;
  EXPECT_TRUE(ini.SectionExists("misc"));
  EXPECT_TRUE(ini.ValueExists("Misc", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("Misc", "novalue"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Misc", "\xC0rea"}));
  EXPECT_EQ(ini.ReadSection("misc"),
            (std::vector<std::string>{"Name", "Quoted", "Single", "HalfQuoted", "Empty", "Dup"}));
}

TEST_F(IniFileTest, TypedReadersFallBackToTheDefaultOnUnreadableText) {
  struct Case {
    const char* text;
    int32_t integer;  // default 77
    bool boolean;     // default true
  } cases[] = {
      {"42", 42, true},
      {"-7", -7, true},
      {"+5", 5, true},
      {"0", 0, false},
      {"0x1F", 31, true},
      {"$ff", 255, true},
      {"$FFFFFFFF", -1, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483647", INT32_MAX, true},
      {"2147483648", 77, true},
      {"abc", 77, true},
      {"12abc", 77, true},
      {"1.5", 77, true},
      {"", 77, true},
      {"true", 77, true},
      {"0x", 77, true},
  };
  for (const auto& c : cases) {
    TIniFile ini = Open(std::string("[S]\nK=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "K", 77), c.integer) << c.text;
    EXPECT_EQ(ini.ReadBool("S", "K", true), c.boolean) << c.text;
  }
  TIniFile ini = Open("[S]\nBig=5000000000\nOff=0\nMin=-0x8000000000000000\nNeg=-$10\n");
  EXPECT_EQ(ini.ReadInt64("S", "Big", 1), 5000000000);
  EXPECT_EQ(ini.ReadInt64("S", "Min", 1), INT64_MIN);
  EXPECT_EQ(ini.ReadInt64("S", "Neg", 1), -16);
  EXPECT_EQ(ini.ReadInteger("S", "Big", 1), 1);
  EXPECT_FALSE(ini.ReadBool("S", "Off", true));
}

TEST_F(IniFileTest, FloatsAndDatesUseTheRegionalSeparators) {
  TIniFile ini = Open(
      "[S]\nDot=0.25\nComma=0,25\nExp=1E-5\nBad=1.2.3\n"
      "When=17/12/2026 9:05:07\nDay=17/12/2026\nClock=0:02:00\nNoDate=31/02/2026\n");
  const TFormatSettings dot = test::DayFirstSettings('.'), comma = test::DayFirstSettings(',');
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Dot", 9, dot), 0.25);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Comma", 9, dot), 9);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Dot", 9, comma), 9);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Comma", 9, comma), 0.25);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Exp", 9, dot), 1e-5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "Bad", 9, dot), 9);

  EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "When", 0, dot),
                   EncodeDateTime({2026, 12, 17, 9, 5, 7, 0}));
  EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "Day", 0, dot), EncodeDate(2026, 12, 17));
  EXPECT_DOUBLE_EQ(ini.ReadTime("S", "Clock", 0, dot), 2.0 / 1440);
  EXPECT_DOUBLE_EQ(ini.ReadTime("S", "When", 5, dot), 5);
  EXPECT_DOUBLE_EQ(ini.ReadDateTime("S", "NoDate", 5, dot), 5);

  ini.WriteFloat("S", "Written", 0.1, comma);
  EXPECT_EQ(ini.ReadString("S", "Written", ""), "0,1");
  ini.WriteTime("S", "Time", 2.0 / 1440, dot);
  EXPECT_EQ(ini.ReadString("S", "Time", ""), "0:02:00");
}

TEST_F(IniFileTest, WritesChangeOnlyTheirOwnLines) {
  const std::string original =
      "; shop settings\r\n"
      "[Misc]\r\n"
      "Keep = as typed \r\n"
      "Change=old\r\n"
      "Dup=first\r\n"
      "dup=second\r\n"
      "Unknown=caf\xE9\r\n"
      "; trailing comment of Misc\r\n"
      "\r\n"
      "[Other]\r\n"
      "X=1\r\n";
  TIniFile ini = Open(original);
  ini.WriteString("Misc", "Keep", "as typed");  // reads the same: the line stays
  EXPECT_FALSE(ini.Modified());
  ini.WriteString("MISC", "change", "new");
  ini.WriteString("Misc", "Dup", "replaced");
  ini.WriteString("Misc", "Added", "a");
  ini.WriteString("Other", "Y", "2");
  ini.WriteString("New Section", "Z", "3");
  EXPECT_TRUE(ini.Modified());
  ini.UpdateFile();
  EXPECT_EQ(test::ReadFile(Path()),
            "; shop settings\r\n"
            "[Misc]\r\n"
            "Keep = as typed \r\n"
            "Change=new\r\n"
            "Dup=replaced\r\n"
            "dup=second\r\n"
            "Unknown=caf\xE9\r\n"
            "Added=a\r\n"
            "; trailing comment of Misc\r\n"
            "\r\n"
            "[Other]\r\n"
            "X=1\r\n"
            "Y=2\r\n"
            "\r\n"
            "[New Section]\r\n"
            "Z=3\r\n");
}

TEST_F(IniFileTest, LineEndsFollowTheFileAndAMissingLastOneIsAdded) {
  TIniFile unix = Open("[S]\nA=1");
  unix.WriteString("S", "B", "2");
  EXPECT_EQ(unix.Text(), "[S]\nA=1\nB=2\n");

  TIniFile empty = Open("");
  empty.WriteString("S", "A", "1");
  EXPECT_EQ(empty.Text(), "[S]\r\nA=1\r\n");

  TIniFile bom = Open("\xEF\xBB\xBF[S]\r\nA=1\r\n");
  EXPECT_EQ(bom.ReadString("S", "A", ""), "1");
  bom.WriteString("S", "A", "2");
  EXPECT_EQ(bom.Text(), "\xEF\xBB\xBF[S]\r\nA=2\r\n");
}

TEST_F(IniFileTest, WrittenValuesCannotAddLines) {
  TIniFile ini = Open("[S]\r\n");
  ini.WriteString("S", "K", "one\r\n[Injected]\r\nX=1");
  ini.WriteString("S", "Bad\nKey", "v");
  EXPECT_FALSE(ini.SectionExists("Injected"));
  EXPECT_EQ(ini.ReadString("S", "K", ""), "one[Injected]X=1");
  EXPECT_EQ(ini.ReadString("S", "BadKey", ""), "v");
  EXPECT_EQ(ini.Text(), "[S]\r\nK=one[Injected]X=1\r\nBadKey=v\r\n");
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
  TIniFile ini = Open("[A]\r\nK=1\r\nk=2\r\nL=3\r\n[B]\r\nM=4\r\n");
  ini.DeleteKey("a", "K");
  EXPECT_FALSE(ini.ValueExists("A", "K"));  // the duplicate does not come back
  EXPECT_EQ(ini.ReadString("A", "L", ""), "3");
  ini.EraseSection("A");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.Text(), "[B]\r\nM=4\r\n");
  ini.DeleteKey("Nowhere", "K");
  ini.EraseSection("Nowhere");
}

TEST_F(IniFileTest, AMissingFileIsCreatedOnlyWhenSomethingIsWritten) {
  {
    TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString("S", "K", "def"), "def");
    ini.UpdateFile();
  }
  EXPECT_FALSE(fs::exists(Path()));

  TIniFile ini(Path());
  ini.WriteInteger("S", "K", 5);
  ini.UpdateFile();
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(Path()), "[S]\r\nK=5\r\n");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
  EXPECT_EQ(TIniFile(Path()).ReadInteger("S", "K", 0), 5);
}

TEST_F(IniFileTest, AFileThatCannotBeReadOrWrittenRaises) {
  fs::create_directories(Path());  // a folder where the file should be
  EXPECT_THROW(TIniFile{Path()}, std::system_error);

  TIniFile ini(dir_ / "missing-folder/test.ini");
  ini.WriteString("S", "K", "v");
  EXPECT_THROW(ini.UpdateFile(), std::system_error);
}

}  // namespace
}  // namespace qw
