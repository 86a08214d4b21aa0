#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CommonQuaywise/Money.h"
#include "platform/FormatSettings.h"

namespace qw {

// Text routines over single-byte text (Windows-1252). Letter case is folded for the ASCII
// letters only; other bytes are kept as they are. All are pure and thread-safe.

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Without the leading / trailing characters up to the blank (control characters included).
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
// 0-9, A-Z, a-z and "_".
bool IsWordChar(char c);

// Replaces every occurrence of oldText in text, ignoring case. Nothing happens when
// oldText is empty or when oldText and newText are equal ignoring case (not even a change
// of case). Text that a replacement inserts is never searched again. With wholeWord a
// match is replaced only when neither the character before it (in the text as replaced so
// far) nor the character after it is a word character; a skipped match is stepped over
// whole.
void ReplaceAll(std::string_view oldText, std::string_view newText, std::string& text,
                bool wholeWord = false);
// ReplaceAll on a copy, whole word off.
std::string ReplaceAllStr(std::string_view oldText, std::string_view newText,
                          std::string_view text);

// The text without any blank (character 32); tabs and other white space stay.
std::string RemoveSpaces(std::string_view text);

// The text lower-cased, then the first letter after the start of the text, a blank or a "."
// (with only non-letters in between) upper-cased - only the first one with firstWordOnly.
// "GRAND hotel.bar" gives "Grand Hotel.Bar"; "1st floor" gives "1St Floor".
std::string CapitalizeWords(std::string_view text, bool firstWordOnly = false);

// The decimal text, left-padded with "0" to at least width characters (after the sign).
std::string ZeroPadInt(int64_t value, int width);

// Appends to pieces (not cleared) the trimmed text cut at each separator: every piece
// without its leading blanks (trailing blanks before a separator stay), the last piece
// trimmed. Empty pieces between two separators are kept; a trailing separator adds no
// empty piece; an empty or blank text adds nothing.
void SplitText(std::string_view text, char separator, std::vector<std::string>& pieces);

// Two decimals with thousands separators: "1,234.56", "-0.50" (separators of fs).
std::string AmountToText(Money amount, const TFormatSettings& fs = FormatSettings());
std::string AmountToText(double amount, const TFormatSettings& fs = FormatSettings());

// Whether the text is a date in the short date format of fs: day, month and year in its
// order and with its separator; a missing year is the current one, a year of one or two
// digits lies in the hundred years around now.
bool IsDateText(std::string_view text, const TFormatSettings& fs = FormatSettings());

// Whether the system has a working internet connection: here, a default IPv4 route that
// is up (read from /proc/net/route).
bool IsInternetConnected();
// The same over the text of a route table in the form of /proc/net/route.
bool HasDefaultRoute(std::string_view routeTable);

// The Windows version code of the workstation clients' table; there is no Windows here,
// so always -1 ("none of these").
int32_t GetSystemVersionCode();

}  // namespace qw
