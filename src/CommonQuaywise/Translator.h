#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw {

// Localisation: every text meant for people is a numbered entry of language.txt, which
// holds six languages side by side; userlanguage.txt, of the same form, holds the texts
// the operator may customise.
//
// File format (both files, single-byte Windows-1252, lines ended by CR LF; a lone LF or
// CR also ends a line):
//   lines before the first "[components]" line (blanks and letter case ignored) are
//   ignored; from there to the first "[sourcestrings]" line come component lines
//   "name.code=text", of which only the chosen language's count; every later line is a
//   source string "id.code=text":
//     - the id is what stands before the first "."; a line without "." or whose "."
//       stands after the fourth character is ignored, so ids have at most four digits;
//     - an id that is not a decimal number makes the line malformed: it is skipped and
//       logged with its line number, the rest of the file still loads;
//     - the code is the three characters after the "." (letter case ignored); an unknown
//       code counts as Italian; the text is everything after "id.code=", trimmed;
//     - a later line for the same id and language replaces an earlier one.
//   After reading, the tables of languages 1 to 5 are extended with empty texts to the
//   length of the Italian table.
//
// Threads: the tables and CurrentLanguage are set once at start-up, before any other
// thread runs, and only read afterwards; the look-ups are then safe from every thread.
// Loading again (tests) must not overlap with look-ups.

inline constexpr int32_t kLanguageItalian = 0;  // the source language
inline constexpr int32_t kLanguageEnglish = 1;  // the fallback of every look-up
inline constexpr int32_t kLanguageFrench = 2;
inline constexpr int32_t kLanguageSpanish = 3;
inline constexpr int32_t kLanguageGerman = 4;
inline constexpr int32_t kLanguagePortuguese = 5;
inline constexpr int32_t kHighestLanguage = 5;

struct TLanguageInfo {
  int32_t index;
  const char* code;
  const char* italianName;
  const char* englishName;
};

inline constexpr std::array<TLanguageInfo, kHighestLanguage + 1> kLanguages{{
    {kLanguageItalian, "ita", "Italiano", "Italian"},
    {kLanguageEnglish, "eng", "Inglese", "English"},
    {kLanguageFrench, "fre", "Francese", "French"},
    {kLanguageSpanish, "spa", "Spagnolo", "Spanish"},
    {kLanguageGerman, "ger", "Tedesco", "German"},
    {kLanguagePortuguese, "por", "Portoghese", "Portuguese"},
}};

inline constexpr const char* kLanguageFileName = "language.txt";
inline constexpr const char* kUserLanguageFileName = "userlanguage.txt";
inline constexpr const char* kMissingLanguageFileText =
    "Can't find language.txt. Please reinstall Quaywise Server !";

// For each language index, the texts by id (missing ids are empty texts).
using TTextTable = std::vector<std::vector<std::string>>;
// (name, text) pairs of the chosen language, in file order; names are lower-cased.
using TComponentTable = std::vector<std::pair<std::string, std::string>>;

// The chosen language (0..5). Set by LoadLanguage; read by the portal and crash reports.
extern std::atomic<int32_t> CurrentLanguage;

// The index of a language code, letter case ignored; 0 (Italian) when unknown.
int32_t LanguageIndexOfCode(std::string_view code);

// What a file's text gave: the 1-based numbers of the source-string lines skipped for a
// malformed id.
struct TLanguageParseResult {
  std::vector<int32_t> malformedLines;
};

// Reads the text of one file into the tables (they are cleared first and sized to
// highestLanguage + 1 languages). Never throws on bad content.
TLanguageParseResult ParseLanguageText(std::string_view content, int32_t language,
                                       int32_t highestLanguage, TTextTable& texts,
                                       TComponentTable& components);

// Loads one file. False only when the file cannot be read, leaving both tables empty.
// Malformed lines are logged at level 0 with the file name and line number.
bool ReadLanguageFile(int32_t language, int32_t highestLanguage, const std::string& fileName,
                      TTextTable& texts, TComponentTable& components);

// The operator's texts: userlanguage.txt of the data folder. A missing file leaves the
// table empty (false), which is no error.
bool LoadUserLanguage();

// CurrentLanguage := language (an index outside 0..5 counts as Italian), then reads
// language.txt of the data folder. False when the file cannot be read.
bool LoadLanguage(int32_t language);

// The start-up choice of the language. configuredCode is `Language` of section `Misc`
// of QuaywiseServer.ini (empty when unset): a code chooses its language, an unknown one
// Italian; without one, the process locale decides (LanguageIndexOfLocale). When
// language.txt cannot be loaded, kMissingLanguageFileText is logged at level 0 and the
// result is false: the caller then ends the process.
bool InitLanguage(std::string_view configuredCode);

// `Language` of section `Misc` of an ini file (section and key letter case ignored, the
// value trimmed, the first occurrence wins); empty when the file, section or key is
// missing. Reads only this one key, because the language is chosen before the
// configuration object exists.
std::string ReadLanguageSetting(const std::string& iniFileName);

// The language of a locale name such as "pt_BR.UTF-8" or "de_AT@euro". The server's
// rule of old picks a language only for these system languages: Italian (Italy),
// Portuguese (Brazil and Portugal), Alsatian (France) for French, German (Austria),
// Spanish (Spain and Argentina); every other locale, "C" and an empty name give Italian.
int32_t LanguageIndexOfLocale(std::string_view localeName);

// The locale that names the process's message language: LC_ALL, else LC_MESSAGES, else
// LANG (the first that is set and not empty); empty when none is.
std::string ProcessMessageLocale();

// The text of an id in the current language.
std::string Translate(int32_t id);
// The text of an id in a language; when empty the English text; when that is empty too
// "Translation error : " + id + ", Lang : " + language.
std::string TranslateIn(int32_t id, int32_t language);
// The same look-up in the operator's texts; empty when both are empty (no error text).
std::string TranslateUserText(int32_t id, int32_t language);

// Translate / TranslateIn with every "XXX" (letter case ignored) replaced by value.
std::string TranslateWith(int32_t id, std::string_view value);
std::string TranslateInWith(int32_t id, int32_t language, std::string_view value);

// The component table of language.txt for the chosen language.
const TComponentTable& LanguageComponents();

}  // namespace qw
