#pragma once

#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Raised by the typed accessors of TEnStringList when a name is missing and no default is
// allowed. The text is the one the protocol handlers report back to their peers.
class EFieldMissing : public std::runtime_error {
 public:
  EFieldMissing() : std::runtime_error("Field doesn't exists") {}
};

// An ordered list of text lines read as name=value pairs: the body of every message on
// TCP 9393 and the extra options of scheduled tasks. Not sorted, duplicates allowed.
//
// A line's name is the text before its first "=", its value the text after it; a line
// without "=" has no name. Names compare without regard to case (ASCII letters only:
// text is single-byte and never folded by the locale). Looking a name up gives the value
// of the first matching line, or the empty text.
//
// Storage: the text as given (or the added lines, each ended by CR LF) plus the start
// offset of every kIndexStride-th line, so a message costs its own bytes and at most a
// quarter more whatever its shape (a body of millions of empty lines allocates nothing
// per line). Reaching line i walks at most kIndexStride - 1 line breaks. Up to 4 GiB.
//
// Not thread-safe; a list belongs to whoever builds or reads it.
class TEnStringList {
 public:
  TEnStringList() = default;
  // Same as SetText(text).
  explicit TEnStringList(std::string_view text);

  // --- lines
  // The lines joined by CR LF (no CR LF after the last).
  std::string Text() const;
  // Replaces the lines with text split at CR LF, LF or CR. A line break at the very end
  // adds no empty line.
  void SetText(std::string_view text);
  // The same, keeping the caller's buffer instead of a copy.
  void AdoptText(std::string text);
  // The text the lines are read from: what SetText got, followed by each added line and
  // its CR LF (so for a list only set from a body, exactly that body).
  const std::string& SourceText() const { return text_; }

  int Count() const { return static_cast<int>(count_); }
  bool Empty() const { return count_ == 0; }
  void Clear();
  // Line index (std::out_of_range beyond the last); valid until the list changes.
  std::string_view operator[](int index) const;
  // A copy of every line.
  std::vector<std::string> Lines() const;

  // Adds one line as it stands; CR and LF are taken out so that it stays one line.
  void Add(std::string_view line);
  // Adds the line name=value. CR and LF are taken out of both, so a value that a peer or
  // a user supplied can never start a line of its own in a message.
  void Add(std::string_view name, std::string_view value);
  // A whole number in decimal. Not for bool (booleans travel as "True"/"False": write
  // them as text) nor for char.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void Add(std::string_view name,
                                                                      T value) {
    Add(name, std::string_view(std::to_string(value)));
  }
  // Adds every line of other, in order.
  void Append(const TEnStringList& other);

  // The name and value of line index ("" for a line without "=").
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  // Index of the first line named name, or -1.
  int IndexOfName(std::string_view name) const;
  // The value of the first line named name; empty when there is none.
  std::string Values(std::string_view name) const;
  // Sets the value of the first line named name, or adds the line when there is none.
  void SetValue(std::string_view name, std::string_view value);

  // --- typed accessors
  // The value as a decimal 32-bit integer with an optional sign. A missing name or a value
  // that is not such a number gives def when allowDefault, else raises EFieldMissing.
  int32_t IntValue(std::string_view name, bool allowDefault = false, int32_t def = 0) const;
  // The value; when DataFieldExists(Text(), name) is false: def when allowDefault, else
  // EFieldMissing.
  std::string StringValue(std::string_view name, bool allowDefault = false,
                          std::string_view def = {}) const;
  // True when the value is "TRUE" in any case or "1", false for every other value; a
  // missing name as for StringValue.
  bool BooleanValue(std::string_view name, bool allowDefault = false, bool def = false) const;

  // True when name + "=" occurs anywhere in text, ignoring case. Deliberately a substring
  // test over the whole text: in "BA=2" the name "A" exists.
  static bool DataFieldExists(std::string_view text, std::string_view name);

  // The accessors above applied to a name=value text instead of a list.
  static int32_t IntValueFromString(std::string_view text, std::string_view name,
                                    bool allowDefault = false, int32_t def = 0);
  static std::string StringValueFromString(std::string_view text, std::string_view name,
                                           bool allowDefault = false, std::string_view def = {});
  static bool BooleanValueFromString(std::string_view text, std::string_view name,
                                     bool allowDefault = false, bool def = false);

 private:
  bool FieldExists(std::string_view name) const;
  static constexpr size_t kIndexStride = 16;
  size_t LineStart(size_t index) const;
  // The index of the line that starts at start.
  size_t LineIndexAt(size_t start) const;
  // Where the line that starts at pos ends (before its line break), and where the next
  // one starts.
  size_t LineEnd(size_t pos) const;
  size_t NextLineStart(size_t pos) const;
  void IndexLines();
  void AppendLine(std::string_view line);
  template <class Fn>
  void ForEachLine(Fn&& fn) const {
    size_t pos = 0;
    for (size_t i = 0; i < count_; ++i) {
      const size_t end = LineEnd(pos);
      if (!fn(i, std::string_view(text_).substr(pos, end - pos))) return;
      pos = NextLineStart(end);
    }
  }

  std::string text_;
  size_t count_ = 0;
  std::vector<uint32_t> marks_;  // the start of lines 0, kIndexStride, 2 * kIndexStride...
};

}  // namespace qw
