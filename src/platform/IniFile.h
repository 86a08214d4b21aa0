#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FormatSettings.h"

namespace qw {

// A Windows ini file: "[Section]" lines, then "Key=Value" lines.
//
// Reading follows the Windows profile functions: section and key names compare without
// regard to case (Windows-1252 letters included), names and values are trimmed of blanks
// and tabs, a value enclosed in matching double or single quotes loses them, and the first
// of duplicate sections or keys is the one that counts. Lines starting with ";" are
// comments. Text is kept as single bytes; nothing is converted.
//
// Writes change the copy in memory; UpdateFile puts them on disk. Every line that no write
// touched (comments, unknown keys, duplicates, blank lines, their order and line ends, a
// byte-order mark) is written back exactly as it was read; a written key replaces its
// line in place, a new key goes after the last key of its section and a new section at
// the end. Writing a value equal to the stored one changes nothing. CR and LF are removed
// from written names and values, so a value cannot add lines.
//
// A missing file reads as empty and is created only by an UpdateFile that has something
// to write. Not thread-safe: one owner at a time.
class TIniFile {
 public:
  // Reads the file. A file that does not exist is not an error; one that exists but
  // cannot be read raises std::system_error.
  explicit TIniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Names of the sections, in file order, each once.
  std::vector<std::string> ReadSections() const;
  // Names of the keys of a section, in file order, each once.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // The default when the key is missing; an empty value is a value.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Decimal, or hexadecimal after "0x" or "$", within 32 bits; anything else (also an
  // empty value) gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t def) const;
  // "0" is false, every other integer true; anything else gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Regional formats (see FormatSettings); unreadable text gives the default.
  double ReadFloat(std::string_view section, std::string_view key, double def,
                   const TFormatSettings& fs = FormatSettings()) const;
  TDateTime ReadDateTime(std::string_view section, std::string_view key, TDateTime def,
                         const TFormatSettings& fs = FormatSettings()) const;
  TDateTime ReadDate(std::string_view section, std::string_view key, TDateTime def,
                     const TFormatSettings& fs = FormatSettings()) const;
  TDateTime ReadTime(std::string_view section, std::string_view key, TDateTime def,
                     const TFormatSettings& fs = FormatSettings()) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void WriteFloat(std::string_view section, std::string_view key, double value,
                  const TFormatSettings& fs = FormatSettings());
  void WriteDateTime(std::string_view section, std::string_view key, TDateTime value,
                     const TFormatSettings& fs = FormatSettings());
  void WriteDate(std::string_view section, std::string_view key, TDateTime value,
                 const TFormatSettings& fs = FormatSettings());
  void WriteTime(std::string_view section, std::string_view key, TDateTime value,
                 const TFormatSettings& fs = FormatSettings());

  // Removes the section's header and every line up to the next section (first occurrence).
  void EraseSection(std::string_view section);
  // Removes every line of the key in the section's first occurrence.
  void DeleteKey(std::string_view section, std::string_view key);

  // True when something was written since the file was read or last updated.
  bool Modified() const { return modified_; }
  // Writes the file when modified: a temporary file in the same folder, fsync, rename
  // over the old one (mode 0600), fsync of the folder. Raises std::system_error.
  void UpdateFile();

  // The whole text as UpdateFile would write it.
  std::string Text() const;

  // Conversions used by the typed readers, for callers that must tell a readable value
  // from a missing one.
  static bool TryParseInteger(std::string_view text, int64_t& out);

 private:
  enum class LineKind { Other, Section, Key };
  struct Line {
    std::string text;  // without the line end
    std::string eol;   // "\r\n", "\n", or empty for a last line without one
    LineKind kind = LineKind::Other;
    std::string name;  // folded section or key name
  };

  void Parse(std::string_view content);
  static Line MakeLine(std::string text, std::string eol);
  // Index of the first header of the section, or npos.
  size_t FindSection(std::string_view section) const;
  // Index past the last line belonging to the section that starts at header.
  size_t SectionEnd(size_t header) const;
  // Index of the first key line in the section, or npos.
  size_t FindKey(std::string_view section, std::string_view key) const;
  const std::string* FindValueText(std::string_view section, std::string_view key) const;
  void InsertLine(size_t at, std::string text);

  std::string fileName_;
  std::string bom_;
  std::vector<Line> lines_;
  std::string newLine_ = "\r\n";
  bool modified_ = false;
};

}  // namespace qw
