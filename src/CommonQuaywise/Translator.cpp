#include "CommonQuaywise/Translator.h"

#include <cstdlib>
#include <exception>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "platform/AsciiText.h"
#include "platform/CrashHandler.h"
#include "platform/FileRead.h"
#include "platform/IniFile.h"

namespace qw {

std::atomic<int32_t> CurrentLanguage{kLanguageItalian};

namespace {

struct TTranslatorTables {
  TTextTable texts;
  TComponentTable components;
  TTextTable userTexts;
};

TTranslatorTables& Tables() {
  static TTranslatorTables tables;
  return tables;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoreCase(a, b);
}

size_t FindIgnoringCase(std::string_view text, std::string_view what) {
  return what.empty() ? std::string_view::npos : ascii::FindIgnoreCase(text, what);
}

using ascii::SplitLines;

// 1 to 4 decimal digits, blanks around them allowed; -1 otherwise.
int32_t ParseTextId(std::string_view text) {
  text = ascii::Trim(text);
  if (text.empty() || text.size() > 4) return -1;
  int32_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    id = id * 10 + (c - '0');
  }
  return id;
}

void SetText(std::vector<std::string>& table, int32_t id, std::string_view text) {
  if (table.size() <= static_cast<size_t>(id)) table.resize(static_cast<size_t>(id) + 1);
  table[static_cast<size_t>(id)] = std::string(text);
}

void ReadComponentLine(std::string_view line, std::string_view marker,
                       TComponentTable& components) {
  size_t at = FindIgnoringCase(line, marker);
  if (at == std::string_view::npos) return;
  components.emplace_back(ascii::LowerCase(ascii::Trim(line.substr(0, at))),
                          std::string(ascii::Trim(line.substr(at + marker.size()))));
}

// Returns false for a malformed id; lines that are not source strings are ignored.
bool ReadSourceStringLine(std::string_view line, int32_t highestLanguage, TTextTable& texts) {
  size_t dot = line.find('.');
  if (dot == std::string_view::npos || dot > 4) return true;
  int32_t id = ParseTextId(line.substr(0, dot));
  if (id < 0) return false;
  std::string_view code = line.substr(dot + 1, 3);
  int32_t language = LanguageIndexOfCode(code);
  if (language > highestLanguage) language = kLanguageItalian;
  // "id.cod=" is dot + 5 characters; what follows is the text.
  std::string_view text = line.size() > dot + 5 ? line.substr(dot + 5) : std::string_view();
  SetText(texts[static_cast<size_t>(language)], id, ascii::Trim(text));
  return true;
}

int32_t ValidLanguage(int32_t language) {
  return language >= 0 && language <= kHighestLanguage ? language : kLanguageItalian;
}

const std::string* EntryOf(const TTextTable& table, int32_t id, int32_t language) {
  if (language < 0 || static_cast<size_t>(language) >= table.size() || id < 0) return nullptr;
  const auto& texts = table[static_cast<size_t>(language)];
  if (static_cast<size_t>(id) >= texts.size()) return nullptr;
  return &texts[static_cast<size_t>(id)];
}

// The language's own text, else the English one; empty when neither has one.
std::string LookUp(const TTextTable& table, int32_t id, int32_t language) {
  const std::string* own = EntryOf(table, id, language);
  if (own && !own->empty()) return *own;
  const std::string* english = EntryOf(table, id, kLanguageEnglish);
  if (english && !english->empty()) return *english;
  return {};
}

struct TLocaleRule {
  const char* language;
  const char* territory;
  int32_t index;
};

// The system languages that choose a language of their own, as locale names: it-IT
// (0x0410), pt-BR (0x0416), pt-PT (0x0816), gsw-FR (0x0484), de-AT (0x0C07), es-ES
// (0x0C0A), es-AR (0x2C0A). Every other system language has always meant Italian.
constexpr TLocaleRule kLocaleRules[] = {
    {"it", "IT", kLanguageItalian},    {"pt", "BR", kLanguagePortuguese},
    {"pt", "PT", kLanguagePortuguese}, {"gsw", "FR", kLanguageFrench},
    {"de", "AT", kLanguageGerman},     {"es", "ES", kLanguageSpanish},
    {"es", "AR", kLanguageSpanish},
};

}  // namespace

int32_t LanguageIndexOfCode(std::string_view code) {
  for (const auto& language : kLanguages)
    if (SameTextIgnoringCase(code, language.code)) return language.index;
  return kLanguageItalian;
}

TLanguageParseResult ParseLanguageText(std::string_view content, int32_t language,
                                       int32_t highestLanguage, TTextTable& texts,
                                       TComponentTable& components) {
  TLanguageParseResult result;
  texts.assign(static_cast<size_t>(highestLanguage + 1), {});
  components.clear();
  std::string marker =
      std::string(".") + kLanguages[static_cast<size_t>(ValidLanguage(language))].code + "=";

  enum class Section { Preamble, Components, SourceStrings } section = Section::Preamble;
  std::vector<std::string_view> lines = SplitLines(content);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    switch (section) {
      case Section::Preamble:
        if (SameTextIgnoringCase(ascii::Trim(line), "[components]")) section = Section::Components;
        break;
      case Section::Components:
        if (SameTextIgnoringCase(ascii::Trim(line), "[sourcestrings]"))
          section = Section::SourceStrings;
        else
          ReadComponentLine(line, marker, components);
        break;
      case Section::SourceStrings:
        if (!ReadSourceStringLine(line, highestLanguage, texts))
          result.malformedLines.push_back(static_cast<int32_t>(n + 1));
        break;
    }
  }

  const size_t italianLength = texts[kLanguageItalian].size();
  for (size_t l = 1; l < texts.size(); ++l)
    if (texts[l].size() < italianLength) texts[l].resize(italianLength);
  return result;
}

bool ReadLanguageFile(int32_t language, int32_t highestLanguage, const std::string& fileName,
                      TTextTable& texts, TComponentTable& components) {
  std::optional<std::string> content = TryReadWholeFile(fileName);
  if (!content) {
    texts.clear();
    components.clear();
    return false;
  }
  TLanguageParseResult result =
      ParseLanguageText(*content, language, highestLanguage, texts, components);
  for (int32_t line : result.malformedLines)
    LogQuietly(fileName + " line " + std::to_string(line) +
               " : the text id is not a number, line skipped");
  return true;
}

bool LoadUserLanguage() {
  TComponentTable unused;
  return ReadLanguageFile(CurrentLanguage, kHighestLanguage, DataFile(kUserLanguageFileName),
                          Tables().userTexts, unused);
}

bool LoadLanguage(int32_t language) {
  CurrentLanguage = ValidLanguage(language);
  SetCrashLanguageCode(kLanguages[static_cast<size_t>(CurrentLanguage.load())].code);
  TTranslatorTables& tables = Tables();
  return ReadLanguageFile(CurrentLanguage, kHighestLanguage, DataFile(kLanguageFileName),
                          tables.texts, tables.components);
}

bool InitLanguage(std::string_view configuredCode) {
  std::string_view code = ascii::Trim(configuredCode);
  int32_t language =
      code.empty() ? LanguageIndexOfLocale(ProcessMessageLocale()) : LanguageIndexOfCode(code);
  if (LoadLanguage(language)) return true;
  LogQuietly(kMissingLanguageFileText);
  return false;
}

std::string ReadLanguageSetting(const std::string& iniFileName) {
  try {
    return TIniFile(iniFileName).ReadString("Misc", "Language", "");
  } catch (const std::exception&) {
    return {};  // an unreadable configuration is reported when the configuration loads
  }
}

int32_t LanguageIndexOfLocale(std::string_view localeName) {
  // language[_territory][.codeset][@modifier]
  std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
  size_t underscore = name.find('_');
  std::string_view language = name.substr(0, underscore);
  std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);
  for (const auto& rule : kLocaleRules)
    if (SameTextIgnoringCase(language, rule.language) &&
        SameTextIgnoringCase(territory, rule.territory))
      return rule.index;
  return kLanguageItalian;
}

std::string ProcessMessageLocale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return {};
}

std::string Translate(int32_t id) {
  return TranslateIn(id, CurrentLanguage);
}

std::string TranslateIn(int32_t id, int32_t language) {
  std::string text = LookUp(Tables().texts, id, language);
  if (!text.empty()) return text;
  return "Translation error : " + std::to_string(id) + ", Lang : " + std::to_string(language);
}

std::string TranslateUserText(int32_t id, int32_t language) {
  return LookUp(Tables().userTexts, id, language);
}

std::string TranslateWith(int32_t id, std::string_view value) {
  return ReplaceAllStr("XXX", value, Translate(id));
}

std::string TranslateInWith(int32_t id, int32_t language, std::string_view value) {
  return ReplaceAllStr("XXX", value, TranslateIn(id, language));
}

const TComponentTable& LanguageComponents() {
  return Tables().components;
}

}  // namespace qw
