#include "CommonQuaywise/CommonUtils.h"

#include <net/route.h>

#include <algorithm>

#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/FileRead.h"
#include "platform/NetworkInfo.h"

namespace qw {

namespace {

using ascii::IsDigit;
using ascii::ToLower;
using ascii::ToUpper;
constexpr auto IsLetter = ascii::IsAlpha;
bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string GroupThousands(uint64_t whole, char separator) {
  std::string digits = std::to_string(whole);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

// Reads a run of 1 to 4 digits; false when there is none or it is longer.
bool ReadNumber(std::string_view piece, int& value, int& digits) {
  while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
  if (piece.empty() || piece.size() > 4) return false;
  value = 0;
  for (char c : piece) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  digits = static_cast<int>(piece.size());
  return true;
}

// "DMY", "MDY" or "YMD": the order of the first d, m and y of a short date format.
std::string DateOrder(const std::string& format) {
  std::string order;
  for (char c : format) {
    char u = ToUpper(c);
    if ((u == 'D' || u == 'M' || u == 'Y') && order.find(u) == std::string::npos) order += u;
  }
  return order.size() == 3 ? order : "MDY";
}

}  // namespace

std::string UpperCase(std::string_view text) {
  return ascii::UpperCase(text);
}

std::string LowerCase(std::string_view text) {
  return ascii::LowerCase(text);
}

std::string TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::string TrimRight(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string Trim(std::string_view text) {
  return std::string(ascii::Trim(text));
}

bool SameText(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoreCase(a, b);
}

bool IsWordChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_';
}

void ReplaceAll(std::string_view oldText, std::string_view newText, std::string& text,
                bool wholeWord) {
  if (oldText.empty() || SameText(oldText, newText)) return;
  const std::string upper = UpperCase(text);
  const std::string upperOld = UpperCase(oldText);
  std::string out;
  size_t pos = 0;
  bool changed = false;
  for (;;) {
    size_t match = upper.find(upperOld, pos);
    if (match == std::string::npos) break;
    out.append(text, pos, match - pos);
    const size_t after = match + oldText.size();
    // "out" is the text as replaced so far, so its last character is the one before.
    if (wholeWord && ((!out.empty() && IsWordChar(out.back())) ||
                      (after < text.size() && IsWordChar(text[after])))) {
      out.append(text, match, oldText.size());
    } else {
      out += newText;
      changed = true;
    }
    pos = after;
  }
  if (!changed) return;
  out.append(text, pos);
  text.swap(out);
}

std::string ReplaceAllStr(std::string_view oldText, std::string_view newText,
                          std::string_view text) {
  std::string copy(text);
  ReplaceAll(oldText, newText, copy, false);
  return copy;
}

std::string RemoveSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::string CapitalizeWords(std::string_view text, bool firstWordOnly) {
  std::string out = LowerCase(text);
  bool pending = true;
  for (char& c : out) {
    if (c == ' ' || c == '.') {
      if (!firstWordOnly) pending = true;
    } else if (IsLetter(c) && pending) {
      c = ToUpper(c);
      pending = false;
    }
  }
  return out;
}

std::string ZeroPadInt(int64_t value, int width) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  const int sign = value < 0 ? 1 : 0;
  if (static_cast<int>(digits.size()) + sign < width)
    digits.insert(0, static_cast<size_t>(width - sign) - digits.size(), '0');
  return sign ? "-" + digits : digits;
}

void SplitText(std::string_view text, char separator, std::vector<std::string>& pieces) {
  std::string rest = Trim(text);
  while (!rest.empty()) {
    size_t cut = rest.find(separator);
    if (cut == std::string::npos) {
      pieces.push_back(Trim(rest));
      return;
    }
    pieces.push_back(TrimLeft(std::string_view(rest).substr(0, cut)));
    rest.erase(0, cut + 1);
  }
}

std::string AmountToText(Money amount, const TFormatSettings& fs) {
  const int64_t cents = amount.ToCents();
  const uint64_t magnitude =
      cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const unsigned fraction = static_cast<unsigned>(magnitude % 100);
  std::string text = cents < 0 ? "-" : "";
  text += GroupThousands(magnitude / 100, fs.ThousandSeparator);
  text += fs.DecimalSeparator;
  text += static_cast<char>('0' + fraction / 10);
  text += static_cast<char>('0' + fraction % 10);
  return text;
}

std::string AmountToText(double amount, const TFormatSettings& fs) {
  return AmountToText(Money::FromDouble(amount), fs);
}

bool IsDateText(std::string_view text, const TFormatSettings& fs) {
  std::string t = Trim(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = t.find(fs.DateSeparator, start);
    parts.push_back(
        std::string_view(t).substr(start, cut == std::string::npos ? cut : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  int n[3] = {0, 0, 0}, digits[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i)
    if (!ReadNumber(parts[i], n[i], digits[i])) return false;

  const int currentYear = DecodeDateTime(Now()).year;
  const std::string order = DateOrder(fs.ShortDateFormat);
  int year = currentYear, month = 0, day = 0, yearDigits = 4;
  if (parts.size() == 2) {
    // Day and month in the format's order; the year is this one.
    if (order == "DMY")
      day = n[0], month = n[1];
    else
      month = n[0], day = n[1];
  } else if (order == "DMY") {
    day = n[0], month = n[1], year = n[2], yearDigits = digits[2];
  } else if (order == "YMD") {
    year = n[0], month = n[1], day = n[2], yearDigits = digits[0];
  } else {
    month = n[0], day = n[1], year = n[2], yearDigits = digits[2];
  }
  if (year <= 99 && yearDigits <= 2) {
    const int pivot = currentYear - 50;  // the years from 50 back to 49 ahead
    year += pivot / 100 * 100;
    if (year < pivot) year += 100;
  }
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool HasDefaultRoute(std::string_view routeTable) {
  const std::vector<TRoute> routes = ParseRouteTable(routeTable);
  return std::any_of(routes.begin(), routes.end(), [](const TRoute& r) {
    return r.destination == 0 && r.mask == 0 && (r.flags & RTF_UP) != 0;
  });
}

bool IsInternetConnected() {
  std::optional<std::string> routes = TryReadWholeFile(kRouteTablePath);
  return routes && HasDefaultRoute(*routes);
}

int32_t GetSystemVersionCode() {
  return -1;
}

}  // namespace qw
