// The hello's version rules, as the clients of each kind meet them.
#include <filesystem>

#include <gtest/gtest.h>

#include "CommonQuaywise/Translator.h"
#include "sessions/SocketInfo.h"
#include "sessions/WorkstationSessionMessages.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(ClientVersionTest, EachKindHasItsRule) {
  test::ScopedDataFolder data;
  std::filesystem::copy_file(std::string(QW_SOURCE_DIR_PATH) + "/data/language.txt",
                             data.File(kLanguageFileName));
  ASSERT_TRUE(LoadLanguage(kLanguageEnglish));
  const std::string tooOld = "ErrorMsg=" + Translate(211) + "\r\nMinVersionRequired=";
  struct Case {
    int kind;
    const char* version;
    bool windows, updated;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {kClientWorkstation, "403", true, false, ""},
           {kClientWorkstation, "1000", true, false, tooOld + "403"},  // "1000" sorts below
           {kClientWorkstation, "1000", true, true, ""},  // an updated client is let in
           {kClientWorkstation, "402", true, false, tooOld + "403"},
           {kClientWorkstation, "402", false, false, ""},
           {kClientWorkstation, "401", false, true, tooOld + "402"},
           {kClientPrintMonitor, "401", false, false, ""},
           {kClientPrintMonitor, "402", false, false, "ErrorMsg=" + Translate(212)},
           {kClientOther, "401", false, false, ""},
           {kClientOther, "1000", false, false, ""},  // a number for this kind
           {kClientOther, "400", false, false, "ErrorMsg=" + Translate(213)},
           {kClientOther, "x", false, false, "ErrorMsg=" + Translate(213)},
           {kClientConsole, "429", false, false, ""},
           {kClientConsole, "430", false, false,
            "ErrorMsg=" + TranslateWith(1413, "4.29") + "\r\nMinVersionRequired=429"},
       })
    EXPECT_EQ(CheckClientVersion(c.kind, c.version, c.windows, c.updated), c.expected)
        << c.kind << " " << c.version;
}

}  // namespace
}  // namespace qw
