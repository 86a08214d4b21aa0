#include "CommonQuaywise/EngineTexts.h"

#include <gtest/gtest.h>

#include "CommonQuaywise/Translator.h"
#include "support/DataFolder.h"
#include "support/ServerProcess.h"
#include "support/ShippedTexts.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(EngineTexts, CurrencyEntityIsTheNumberOfTheSymbolsFirstCharacter) {
  struct Case {
    const char* symbol;
    const char* entity;
  } cases[] = {
      {"$", "&#36"},
      {"\x80", "&#128"},           // the Euro sign in Windows-1252
      {"\xE2\x82\xAC", "&#8364"},  // the Euro sign in UTF-8
      {"\xC2\xA3", "&#163"},       // the Pound sign in UTF-8
      {"Fr.", "&#70"},
      {"\xA3", "&#163"},      // the Pound sign in Windows-1252
      {"\xE2\x82", "&#226"},  // a cut UTF-8 sequence is read byte by byte
      {"\xC0\xAF", "&#192"},  // an overlong form is no UTF-8 character
      {"", ""},
  };
  for (const Case& c : cases) {
    TFormatSettings fs;
    fs.CurrencyString = c.symbol;
    EXPECT_EQ(HtmlCharEntity(fs), c.entity) << c.symbol;
  }
}

TEST(EngineTexts, TransferLogLineCarriesBothServersAndTheMoment) {
  TFormatSettings fs;
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.LongTimeFormat = "hh:nn:ss";
  const TDateTime when = EncodeDate(2026, 3, 9) + EncodeTime(7, 5, 4, 900);
  EXPECT_EQ(TransferLogLine(7, 2, 15, when, fs),
            "IDUser=7;Mittente=2;Destinatario=15;Data=09/03/2026;Ora=07:05:04;");
  EXPECT_EQ(TransferLogLine(-1, 0, 2147483647, when, fs),
            "IDUser=-1;Mittente=0;Destinatario=2147483647;Data=09/03/2026;Ora=07:05:04;");
}

TEST(EngineTexts, NavigationModesAreNamedInTheGivenLanguage) {
  test::ScopedDataFolder data;
  ASSERT_TRUE(test::LoadShippedTexts(data, kLanguageItalian));
  struct Case {
    int32_t mode;
    int32_t language;
    const char* name;
  } cases[] = {
      {0, kLanguageEnglish, "Post-paid credit"},
      {1, kLanguageEnglish, "Prepaid credit"},
      {2, kLanguageEnglish, "Traffic package"},
      {3, kLanguageEnglish, "Flat subscription"},
      {4, kLanguageEnglish, "Time package"},
      {5, kLanguageEnglish, "Free of charge"},
      {2, kLanguageItalian, "Pacchetto traffico"},
      {5, kLanguageGerman, "Kostenlos"},
      {6, kLanguageEnglish, ""},
      {-1, kLanguageEnglish, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NavigationModeName(c.mode, c.language), c.name) << c.mode << " " << c.language;
}

}  // namespace
}  // namespace qw
