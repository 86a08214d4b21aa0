// The texts the program ships in data/: format, encoding, and a text for every id the
// program uses.
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/Translator.h"
#include "support/DataFolder.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

struct TextUse {
  int32_t id;
  const char* role;
  const char* placeholder;  // where the program puts a value; nullptr when none
};

// Every id of language.txt the program looks up, with what it is for.
const TextUse kTextUses[] = {
    {16, "backup archive failed, first part", nullptr},
    {17, "backup archive failed, advice", nullptr},
    {24, "database cannot be opened (logged, then Extra Info)", nullptr},
    {35, "hello from an unknown kind of client", nullptr},
    {37, "customer not found by id (smart card)", nullptr},
    {46, "name of the seeded weekly rate plans", nullptr},
    {61, "password and repetition differ", nullptr},
    {89, "web status label: cost", nullptr},
    {94, "one day", nullptr},
    {95, "days", nullptr},
    {117, "first name, in SMS registration errors", nullptr},
    {118, "last name label", nullptr},
    {123, "print job owner until a customer is known", nullptr},
    {124, "print job charging failed", nullptr},
    {131, "seeded password of the default operator", nullptr},
    {141, "password shorter than 5 characters", nullptr},
    {142, "login taken by another user", nullptr},
    {149, "wrong login or password", nullptr},
    {150, "customer already logged in", nullptr},
    {151, "no rate in force", nullptr},
    {152, "customer's group missing", nullptr},
    {153, "prepaid credit exhausted", nullptr},
    {157, "one hour", nullptr},
    {171, "balance label", nullptr},
    {173, "Cancel button of the bug report", nullptr},
    {180, "shop amount label", nullptr},
    {183, "login button", nullptr},
    {184, "username label", nullptr},
    {185, "password label", nullptr},
    {188, "ZIP code label", nullptr},
    {189, "city label", nullptr},
    {190, "address label", nullptr},
    {196, "telephone label", nullptr},
    {197, "connection time label", nullptr},
    {211, "workstation client too old", nullptr},
    {212, "print monitor too old", nullptr},
    {213, "further client too old", nullptr},
    {217, "backup folders cannot be created", nullptr},
    {233, "hours", nullptr},
    {234, "one minute", nullptr},
    {235, "minutes", nullptr},
    {239, "ticket code label of the login form", nullptr},
    {240, "web status label: flat period end", nullptr},
    {244, "portal logout done", nullptr},
    {245, "session cost label", nullptr},
    {246, "remaining credit label", nullptr},
    {247, "portal logout without a session", nullptr},
    {248, "no session on the print monitor's host", nullptr},
    {249, "session cannot be closed", nullptr},
    {250, "no open session for the customer", nullptr},
    {251, "unknown ticket", nullptr},
    {253, "ticket expired", nullptr},
    {254, "ticket not sold", nullptr},
    {270, "login box: registered users", nullptr},
    {271, "login box: prepaid tickets", nullptr},
    {274, "incomplete reply from a peer", nullptr},
    {275, "peer does not answer", nullptr},
    {276, "registration: login data heading", nullptr},
    {277, "word before a ticket code", nullptr},
    {292, "database busy", nullptr},
    {295, "bug report instruction", nullptr},
    {298, "account disabled", nullptr},
    {310, "workstation in maintenance (hello)", nullptr},
    {311, "till: credit top-up of a customer", "XXX"},
    {324, "shop: recharge heading", nullptr},
    {325, "navigation mode 5: free", nullptr},
    {326, "remaining label", nullptr},
    {327, "time exhausted", nullptr},
    {328, "traffic exhausted", nullptr},
    {329, "flat period not started yet", "XXX"},
    {330, "flat period over", "XXX"},
    {331, "workstation in maintenance (login)", nullptr},
    {332, "account expired", nullptr},
    {333, "traffic customer at a wired workstation", nullptr},
    {342, "seeded workstation menu, first item", nullptr},
    {343, "seeded workstation menu, second item", nullptr},
    {344, "seeded operators group 1", nullptr},
    {345, "seeded default operator login", nullptr},
    {347, "till operation type 1: opening", nullptr},
    {348, "till operation type 2: closing", nullptr},
    {349, "till operation type 3", nullptr},
    {350, "till operation type 4", nullptr},
    {351, "till operation type 5", nullptr},
    {352, "till operation type 6: balance settlement", nullptr},
    {353, "till operation type 7: order settlement", nullptr},
    {354, "till operation type 8: credit top-up", nullptr},
    {355, "till operation type 9: traffic package", nullptr},
    {356, "till operation type 10: time package", nullptr},
    {357, "till operation type 11: flat renewal", nullptr},
    {358, "till operation type 12", nullptr},
    {359, "month", nullptr},
    {360, "months", nullptr},
    {361, "week", nullptr},
    {362, "seeded customer group", nullptr},
    {363, "seeded product category 1", nullptr},
    {364, "seeded product category 2", nullptr},
    {365, "seeded product category 3 and document type: other", nullptr},
    {366, "seeded standard rate", nullptr},
    {367, "seeded stepped rate", nullptr},
    {368, "seeded product", nullptr},
    {369, "seeded product", nullptr},
    {370, "seeded product", nullptr},
    {371, "seeded product", nullptr},
    {372, "seeded product", nullptr},
    {373, "seeded document type", nullptr},
    {374, "seeded document type", nullptr},
    {375, "seeded document type", nullptr},
    {376, "seeded document type", nullptr},
    {377, "seeded operators group 2", nullptr},
    {378, "seeded workstation type 6", nullptr},
    {379, "seeded workstation type 7", nullptr},
    {381, "embedded database file missing", "XYZ"},
    {382, "SQL Server not found", nullptr},
    {383, "database login refused", nullptr},
    {389, "till: desk payment of an order", "XXX"},
    {392, "web server cannot bind (error number follows)", nullptr},
    {393, "operator lacks the right", nullptr},
    {414, "password changed", nullptr},
    {419, "till closed, operation not recorded", nullptr},
    {460, "question: close the open till", nullptr},
    {461, "question: open the closed till", nullptr},
    {490, "navigation mode 1: prepaid credit", nullptr},
    {492, "remaining time label", nullptr},
    {493, "remaining traffic label", nullptr},
    {494, "subscription end label", nullptr},
    {495, "free browsing", nullptr},
    {496, "forced login of a traffic customer refused", nullptr},
    {574, "navigation mode label", nullptr},
    {591, "repeat password label", nullptr},
    {595, "change button", nullptr},
    {625, "country label", nullptr},
    {626, "date of birth label", nullptr},
    {832, "required fields note", nullptr},
    {866, "shop: prepaid code recharge title", nullptr},
    {893, "personal information heading", nullptr},
    {1014, "navigation mode 0: post-paid", nullptr},
    {1015, "navigation mode 4: time", nullptr},
    {1016, "navigation mode 3: flat", nullptr},
    {1017, "navigation mode 2: traffic", nullptr},
    {1046, "no VoIP rate in force", nullptr},
    {1049, "first name missing", nullptr},
    {1050, "last name missing", nullptr},
    {1051, "e-mail address invalid", nullptr},
    {1052, "login shorter than 5 characters", nullptr},
    {1053, "web registration done", nullptr},
    {1054, "registration failed", "%ERRORMSG%"},
    {1057, "mobile number too short", nullptr},
    {1058, "recharge code invalid", nullptr},
    {1059, "field required (masculine)", nullptr},
    {1060, "field required (feminine)", nullptr},
    {1061, "SMS registration done", nullptr},
    {1062, "province label", nullptr},
    {1064, "create account button", nullptr},
    {1065, "mobile number label", nullptr},
    {1066, "SMS registration title", nullptr},
    {1067, "recharge code label", nullptr},
    {1068, "link back to the login page", nullptr},
    {1070, "recharge code expired", nullptr},
    {1071, "recharge code used", nullptr},
    {1072, "recharge code not sold", nullptr},
    {1074, "no SMS left", nullptr},
    {1075, "mobile number already registered", nullptr},
    {1077, "workstation locked for a negative balance", nullptr},
    {1082, "logins suspended during a backup", nullptr},
    {1083, "web status label: traffic", nullptr},
    {1084, "web status label: time the credit buys", nullptr},
    {1085, "e-mail label", nullptr},
    {1086, "date not valid", nullptr},
    {1094, "buy button", nullptr},
    {1127, "first name label", nullptr},
    {1129, "package label", nullptr},
    {1131, "payment item: package", "YYY"},
    {1133, "location disabled", nullptr},
    {1184, "RADIUS: unknown NAS", nullptr},
    {1196, "group forbids login and password", nullptr},
    {1197, "group forbids smart card", nullptr},
    {1198, "MAC differs from the stored one", "XXX"},
    {1208, "portal default: login accepted top block", nullptr},
    {1211, "start browsing", nullptr},
    {1212, "login accepted title", nullptr},
    {1213, "login refused title", nullptr},
    {1214, "login box: registration message", nullptr},
    {1215, "bookmark message", nullptr},
    {1218, "portal default: login page top block", nullptr},
    {1219, "buy a ticket", nullptr},
    {1220, "registration tips", nullptr},
    {1221, "registration title", nullptr},
    {1222, "portal default: SMS registration bottom block", nullptr},
    {1223, "change password", nullptr},
    {1224, "link back to the control panel", "%SPECUSER%"},
    {1225, "control panel title", nullptr},
    {1226, "your account", nullptr},
    {1227, "top up your credit", nullptr},
    {1228, "shop: card recharge title", nullptr},
    {1230, "shop title", nullptr},
    {1231, "shop: packages title", nullptr},
    {1234, "log out link", nullptr},
    {1235, "package payment done", nullptr},
    {1236, "ticket selection", nullptr},
    {1237, "no tickets available", nullptr},
    {1238, "ticket unlocked", "XXX"},
    {1239, "ticket mail, last line", nullptr},
    {1240, "ticket code label", nullptr},
    {1241, "payment item: ticket", "XXX"},
    {1242, "ticket reserved by another customer", nullptr},
    {1243, "portal default: ticket page tips", nullptr},
    {1253, "login form title", nullptr},
    {1279, "page not found", nullptr},
    {1285, "time pop-up link", nullptr},
    {1288, "till: ticket sale", nullptr},
    {1291, "seeded workstation type 8: kiosk", nullptr},
    {1387, "terms of use title", nullptr},
    {1394, "network folder unreachable", "XXX"},
    {1413, "console too old", "XXX"},
    {1414, "consoles told to close before a compaction", nullptr},
    {1415, "accept the terms", nullptr},
    {1416, "refuse the terms", nullptr},
    {1515, "console lock held", nullptr},
    {1536, "ticket code given as a recharge code", nullptr},
    {1537, "recharge code given as a ticket", nullptr},
    {1554, "how to log out later", "XXX"},
};

// Every id of userlanguage.txt the program looks up.
const TextUse kUserTextUses[] = {
    {24, "order from a workstation failed", nullptr},
    {31, "no hotspot access", nullptr},
    {37, "new password label", nullptr},
    {39, "current password label", nullptr},
    {64, "credit topped up", "XXX"},
    {69, "current password wrong", nullptr},
    {71, "device already in a session", nullptr},
};

std::string ShippedFile(const char* name) {
  return test::SourceDir() + "/data/" + name;
}

// Single-byte Windows-1252 with CR LF line ends: no UTF-8 sequence, no byte that the code
// page leaves undefined, no control character but the line ends.
void ExpectWindows1252WithCrLf(const std::string& content) {
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  for (size_t i = 0; i < content.size(); ++i) {
    auto b = static_cast<unsigned char>(content[i]);
    if (b == '\r') {
      EXPECT_TRUE(i + 1 < content.size() && content[i + 1] == '\n') << "bare CR at " << i;
    } else if (b == '\n') {
      EXPECT_TRUE(i > 0 && content[i - 1] == '\r') << "bare LF at " << i;
    } else {
      EXPECT_GE(b, 0x20) << "control byte at " << i;
    }
    EXPECT_TRUE(b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D)
        << "undefined byte at " << i;
    bool utf8Lead = b >= 0xC2 && b <= 0xF4;
    if (utf8Lead && i + 1 < content.size()) {
      auto next = static_cast<unsigned char>(content[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0xBF) << "UTF-8 sequence at " << i;
    }
  }
}

std::multiset<std::string> Placeholders(const std::string& text) {
  static const std::regex kPlaceholder("XXX|YYY|XYZ|%[A-Z]+%");
  std::multiset<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it)
    found.insert(it->str());
  return found;
}

void ExpectComplete(const TTextTable& texts, const TextUse& use) {
  const auto text = [&](int32_t language) -> std::string {
    const auto& table = texts[static_cast<size_t>(language)];
    return static_cast<size_t>(use.id) < table.size() ? table[static_cast<size_t>(use.id)] : "";
  };
  const std::string italian = text(kLanguageItalian);
  EXPECT_FALSE(italian.empty()) << use.id << " " << use.role;
  EXPECT_FALSE(text(kLanguageEnglish).empty()) << use.id << " " << use.role;
  if (use.placeholder) {
    EXPECT_NE(italian.find(use.placeholder), std::string::npos) << use.id << " " << use.role;
  }
  for (const auto& language : kLanguages) {
    std::string translated = text(language.index);
    EXPECT_FALSE(translated.empty()) << use.id << " in " << language.code;
    EXPECT_EQ(Placeholders(translated), Placeholders(italian)) << use.id << " in " << language.code;
  }
}

void ExpectShippedFile(const char* name, const std::vector<TextUse>& uses) {
  std::string content = test::ReadFile(ShippedFile(name));
  ExpectWindows1252WithCrLf(content);

  TTextTable texts;
  TComponentTable components;
  TLanguageParseResult parsed =
      ParseLanguageText(content, kLanguageItalian, kHighestLanguage, texts, components);
  EXPECT_TRUE(parsed.malformedLines.empty());
  for (const auto& use : uses) ExpectComplete(texts, use);
}

TEST(TranslatorShippedTexts, LanguageFileHasEveryText) {
  ExpectShippedFile(kLanguageFileName, {std::begin(kTextUses), std::end(kTextUses)});
}

TEST(TranslatorShippedTexts, UserLanguageFileHasEveryText) {
  ExpectShippedFile(kUserLanguageFileName, {std::begin(kUserTextUses), std::end(kUserTextUses)});
}

TEST(TranslatorShippedTexts, LoadsFromTheDataFolder) {
  test::ScopedDataFolder data;
  std::filesystem::copy_file(ShippedFile(kLanguageFileName), data.File(kLanguageFileName));
  std::filesystem::copy_file(ShippedFile(kUserLanguageFileName), data.File(kUserLanguageFileName));
  ASSERT_TRUE(LoadUserLanguage());
  ASSERT_TRUE(InitLanguage("eng"));
  EXPECT_EQ(Translate(149), "Wrong username or password");
  EXPECT_EQ(TranslateIn(189, kLanguageItalian), "Citt\xE0");
  EXPECT_EQ(TranslateWith(1413, "4.29"), "Console version not supported: version 4.29 is required");
  EXPECT_EQ(TranslateUserText(37, kLanguageGerman), "Neues Passwort");
}

}  // namespace
}  // namespace qw
