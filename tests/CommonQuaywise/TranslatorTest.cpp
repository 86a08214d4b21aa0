#include "CommonQuaywise/Translator.h"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/CrashHandler.h"
#include "support/DataFolder.h"

namespace qw {
namespace {

// Sets (or unsets, with nullopt) environment variables for the life of the object.
class ScopedEnvironment {
 public:
  using Values = std::initializer_list<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnvironment(Values values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Lines 1..21; the malformed source strings are lines 14 and 15.
const std::string kSample =
    "1.eng=before the components, ignored\r\n"  // 1
    "  [Components]  \r\n"                      // 2
    "frmMain.Caption.eng=Main window\r\n"       // 3
    "frmMain.Caption.ita=Finestra principale\r\n"
    " frmMain.btnOk.Caption.ENG=  OK  \r\n"  // 5
    "[SOURCESTRINGS]\r\n"                    // 6
    "1.ita=Uno\r\n"                          // 7
    "1.eng=One\n"                            // 8: a bare LF also ends a line
    "2.ENG=Two\r"                            // 9: and so does a bare CR
    "12.xyz=Dodici\r\n"                      // 10
    "10000.eng=five digits, ignored\r\n"     // 11
    "3.eng=first\r\n"                        // 12
    "3.eng=  second  \r\n"                   // 13
    "ab.eng=malformed\r\n"                   // 14
    ".eng=no id\r\n"                         // 15
    "a line without a dot\r\n"               // 16
    "7.ita=Sette\r\n"                        // 17
    "7.eng=Seven\r\n"                        // 18
    "9.fre=Neuf\r\n"                         // 19
    "189.ita=Citt\xE0\xA0\r\n"               // 20: Windows-1252 bytes kept as they are
    "20.eng=XXX and xxx and XxX\r\n";        // 21

class TranslatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave no texts behind for the next test of this process.
    std::filesystem::remove(data_.File(kLanguageFileName));
    std::filesystem::remove(data_.File(kUserLanguageFileName));
    LoadLanguage(kLanguageItalian);
    LoadUserLanguage();
  }
  void WriteLanguageFile(const std::string& content) {
    test::WriteFile(data_.File(kLanguageFileName), content);
  }

  test::ScopedDataFolder data_;
};

TEST_F(TranslatorTest, ParsesComponentsAndSourceStrings) {
  TTextTable texts;
  TComponentTable components;
  TLanguageParseResult result =
      ParseLanguageText(kSample, kLanguageEnglish, kHighestLanguage, texts, components);

  EXPECT_EQ(components,
            (TComponentTable{{"frmmain.caption", "Main window"}, {"frmmain.btnok.caption", "OK"}}));
  EXPECT_EQ(result.malformedLines, (std::vector<int32_t>{14, 15}));
  ASSERT_EQ(texts.size(), 6u);

  struct Case {
    int32_t language;
    int32_t id;
    std::string text;
  } cases[] = {
      {kLanguageEnglish, 1, "One"},
      {kLanguageItalian, 1, "Uno"},
      {kLanguageEnglish, 2, "Two"},
      {kLanguageItalian, 12, "Dodici"},
      {kLanguageEnglish, 12, ""},
      {kLanguageEnglish, 3, "second"},
      {kLanguageFrench, 9, "Neuf"},
      {kLanguageItalian, 189, "Citt\xE0\xA0"},
      {kLanguageEnglish, 20, "XXX and xxx and XxX"},
  };
  for (const auto& c : cases) {
    const auto& table = texts[static_cast<size_t>(c.language)];
    ASSERT_GT(table.size(), static_cast<size_t>(c.id)) << c.id;
    EXPECT_EQ(table[static_cast<size_t>(c.id)], c.text) << "id " << c.id << " lang " << c.language;
  }
  // The five-digit id made no table reach it; the others were extended to Italian's length.
  for (const auto& table : texts) EXPECT_EQ(table.size(), 190u);
}

TEST_F(TranslatorTest, ComponentsAreThoseOfTheChosenLanguage) {
  TTextTable texts;
  TComponentTable components;
  ParseLanguageText(kSample, kLanguageItalian, kHighestLanguage, texts, components);
  EXPECT_EQ(components, (TComponentTable{{"frmmain.caption", "Finestra principale"}}));

  // Without a components line nothing counts, not even source strings.
  ParseLanguageText("[sourcestrings]\r\n1.eng=One\r\n", kLanguageEnglish, kHighestLanguage, texts,
                    components);
  EXPECT_TRUE(components.empty());
  for (const auto& table : texts) EXPECT_TRUE(table.empty());
}

TEST_F(TranslatorTest, LooksUpWithEnglishFallbackAndErrorText) {
  WriteLanguageFile(kSample);
  ASSERT_TRUE(LoadLanguage(kLanguageFrench));
  EXPECT_EQ(CurrentLanguage, kLanguageFrench);

  struct Case {
    int32_t id;
    int32_t language;
    std::string text;
  } cases[] = {
      {9, kLanguageFrench, "Neuf"},
      {7, kLanguageFrench, "Seven"},  // only Italian and English: English
      {7, kLanguageItalian, "Sette"},
      {12, kLanguageGerman, "Translation error : 12, Lang : 4"},  // Italian only: no fallback
      {9999, kLanguageFrench, "Translation error : 9999, Lang : 2"},
      {-1, kLanguageEnglish, "Translation error : -1, Lang : 1"},
      {1, 9, "One"},  // a language without a table still falls back to English
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateIn(c.id, c.language), c.text) << c.id;
  EXPECT_EQ(Translate(7), "Seven");
  EXPECT_EQ(Translate(9), "Neuf");

  // Every "XXX", letter case ignored; a value holding "XXX" is not replaced again, and a
  // value equal to the place-holder but for case leaves the text as it is.
  EXPECT_EQ(TranslateWith(20, "v"), "v and v and v");
  EXPECT_EQ(TranslateWith(20, "aXXXb"), "aXXXb and aXXXb and aXXXb");
  EXPECT_EQ(TranslateInWith(20, kLanguageItalian, "XXX"), "XXX and xxx and XxX");
  EXPECT_EQ(TranslateWith(7, "v"), "Seven");
}

TEST_F(TranslatorTest, MalformedIdIsSkippedAndLogged) {
  WriteLanguageFile(kSample);
  ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
  std::string log = data_.Log();
  std::string file = data_.File(kLanguageFileName);
  EXPECT_NE(log.find(file + " line 14 : the text id is not a number, line skipped\",\"0\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(file + " line 15 :"), std::string::npos) << log;
  // The lines after them still loaded.
  EXPECT_EQ(Translate(7), "Seven");
  EXPECT_EQ(TranslateIn(189, kLanguageItalian), "Citt\xE0\xA0");
}

TEST_F(TranslatorTest, ChoiceOfTheLanguage) {
  WriteLanguageFile(
      "[components]\r\n[sourcestrings]\r\n"
      "1.ita=Uno\r\n1.eng=One\r\n1.fre=Un\r\n1.spa=Uno es\r\n1.ger=Eins\r\n1.por=Um\r\n");
  struct Case {
    std::string configured;
    std::optional<std::string> lang;
    int32_t expected;
    std::string text;
  } cases[] = {
      {"ENG", "pt_BR.UTF-8", kLanguageEnglish, "One"},  // the setting wins, any letter case
      {" Ger ", std::nullopt, kLanguageGerman, "Eins"},
      {"xyz", "pt_BR.UTF-8", kLanguageItalian, "Uno"},  // unknown code: Italian
      {"", "pt_BR.UTF-8", kLanguagePortuguese, "Um"},
      {"", "de_AT.UTF-8", kLanguageGerman, "Eins"},
      {"", "en_US.UTF-8", kLanguageItalian, "Uno"},  // an English system: Italian
      {"", std::nullopt, kLanguageItalian, "Uno"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(
        {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", c.lang}});
    EXPECT_TRUE(InitLanguage(c.configured)) << c.configured;
    EXPECT_EQ(CurrentLanguage, c.expected) << "'" << c.configured << "' " << c.lang.value_or("");
    EXPECT_EQ(Translate(1), c.text);
    // A crash report names the language chosen.
    EXPECT_EQ(CrashLanguageCode(), kLanguages[static_cast<size_t>(c.expected)].code);
  }
}

TEST_F(TranslatorTest, LanguageOfLocaleNames) {
  struct Case {
    const char* locale;
    int32_t expected;
  } cases[] = {
      {"it_IT.UTF-8", kLanguageItalian},
      {"pt_BR", kLanguagePortuguese},
      {"pt_PT.utf8", kLanguagePortuguese},
      {"gsw_FR.UTF-8", kLanguageFrench},
      {"fr_FR.UTF-8", kLanguageItalian},
      {"de_AT@euro", kLanguageGerman},
      {"de_AT.ISO-8859-15@euro", kLanguageGerman},
      {"de_DE.UTF-8", kLanguageItalian},
      {"es_ES", kLanguageSpanish},
      {"es_AR.UTF-8", kLanguageSpanish},
      {"es_MX.UTF-8", kLanguageItalian},
      {"en_US.UTF-8", kLanguageItalian},
      {"pt", kLanguageItalian},
      {"C", kLanguageItalian},
      {"POSIX", kLanguageItalian},
      {"", kLanguageItalian},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageIndexOfLocale(c.locale), c.expected) << c.locale;

  ScopedEnvironment env({{"LC_ALL", ""}, {"LC_MESSAGES", "de_AT.UTF-8"}, {"LANG", "pt_BR"}});
  EXPECT_EQ(ProcessMessageLocale(), "de_AT.UTF-8");
  ScopedEnvironment all({{"LC_ALL", "es_AR"}});
  EXPECT_EQ(ProcessMessageLocale(), "es_AR");
}

TEST_F(TranslatorTest, LanguageCodes) {
  struct Case {
    const char* code;
    int32_t expected;
  } cases[] = {{"ita", 0}, {"ENG", 1}, {"Fre", 2}, {"spa", 3}, {"GER", 4},
               {"por", 5}, {"xyz", 0}, {"", 0},    {"en", 0},  {"engl", 0}};
  for (const auto& c : cases) EXPECT_EQ(LanguageIndexOfCode(c.code), c.expected) << c.code;
  for (const auto& language : kLanguages)
    EXPECT_EQ(LanguageIndexOfCode(language.code), language.index);
}

TEST_F(TranslatorTest, MissingLanguageFile) {
  TTextTable texts{{"stale"}};
  TComponentTable components{{"stale", "stale"}};
  EXPECT_FALSE(ReadLanguageFile(kLanguageEnglish, kHighestLanguage, data_.File("none.txt"), texts,
                                components));
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(components.empty());
  // A folder in the file's place cannot be read either.
  EXPECT_FALSE(
      ReadLanguageFile(kLanguageEnglish, kHighestLanguage, data_.DataFolder(), texts, components));

  EXPECT_FALSE(InitLanguage("eng"));
  EXPECT_NE(
      data_.Log().find("\"Can't find language.txt. Please reinstall Quaywise Server !\",\"0\""),
      std::string::npos)
      << data_.Log();
  EXPECT_EQ(Translate(1), "Translation error : 1, Lang : 1");
}

TEST_F(TranslatorTest, UserTexts) {
  EXPECT_FALSE(LoadUserLanguage());  // missing: an empty table, no error text
  EXPECT_EQ(TranslateUserText(31, kLanguageItalian), "");

  test::WriteFile(data_.File(kUserLanguageFileName),
                  "[components]\r\n[sourcestrings]\r\n31.ita=Niente Wi-Fi\r\n31.eng=No Wi-Fi\r\n"
                  "64.ita=Solo italiano\r\n");
  ASSERT_TRUE(LoadUserLanguage());
  EXPECT_EQ(TranslateUserText(31, kLanguageItalian), "Niente Wi-Fi");
  EXPECT_EQ(TranslateUserText(31, kLanguagePortuguese), "No Wi-Fi");
  EXPECT_EQ(TranslateUserText(64, kLanguageFrench), "");
  EXPECT_EQ(TranslateUserText(9999, kLanguageItalian), "");
}

TEST_F(TranslatorTest, LanguageSettingOfTheIniFile) {
  struct Case {
    std::string ini;
    std::string expected;
  } cases[] = {
      {"[Misc]\r\nLanguage=ENG\r\n", "ENG"},
      {"[DB]\r\nLanguage=spa\r\n[ misc ]\r\n  language =  ger  \r\n", "ger"},
      {"[Misc]\r\nLanguage=por\r\nLanguage=fre\r\n", "por"},  // the first one wins
      {"[Misc]\r\nLanguageX=por\r\n", ""},
      {"[Other]\r\nLanguage=por\r\n", ""},
      {"Language=por\r\n", ""},
      {"", ""},
  };
  std::string ini = data_.File("QuaywiseServer.ini");
  for (const auto& c : cases) {
    test::WriteFile(ini, c.ini);
    EXPECT_EQ(ReadLanguageSetting(ini), c.expected) << c.ini;
  }
  EXPECT_EQ(ReadLanguageSetting(data_.File("missing.ini")), "");
}

}  // namespace
}  // namespace qw
