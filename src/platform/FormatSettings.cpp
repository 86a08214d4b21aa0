#include "platform/FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace qw {

namespace {

const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

std::mutex settingsMutex;

TFormatSettings& Current() {
  static TFormatSettings settings;
  return settings;
}

// "%d/%m/%Y" -> "dd/mm/yyyy" with '/' as the separator.
void DateFormatFromLocale(const std::string& dfmt, TFormatSettings& fs) {
  std::string out;
  bool separatorSeen = false;
  for (size_t i = 0; i < dfmt.size(); ++i) {
    char c = dfmt[i];
    if (c == '%' && i + 1 < dfmt.size()) {
      char k = dfmt[++i];
      if (k == 'd')
        out += "dd";
      else if (k == 'e')
        out += "d";
      else if (k == 'm')
        out += "mm";
      else if (k == 'y')
        out += "yy";
      else if (k == 'Y')
        out += "yyyy";
      else if (k == 'b')
        out += "mmm";
      else if (k == 'B')
        out += "mmmm";
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && !separatorSeen) {
      fs.DateSeparator = c;
      separatorSeen = true;
    }
    out += c == fs.DateSeparator ? '/' : c;
  }
  if (!out.empty()) fs.ShortDateFormat = out;
}

int CountRun(const std::string& f, size_t i, char lower) {
  int n = 0;
  while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == lower) ++n;
  return n;
}

}  // namespace

TFormatSettings TFormatSettings::FromLocale() {
  TFormatSettings fs;
  if (const lconv* lc = localeconv()) {
    if (lc->decimal_point && lc->decimal_point[0]) fs.DecimalSeparator = lc->decimal_point[0];
    if (lc->thousands_sep && lc->thousands_sep[0] &&
        static_cast<unsigned char>(lc->thousands_sep[0]) < 0x80)
      fs.ThousandSeparator = lc->thousands_sep[0];
    else
      fs.ThousandSeparator = fs.DecimalSeparator == ',' ? '.' : ',';
    if (lc->currency_symbol && lc->currency_symbol[0]) fs.CurrencyString = lc->currency_symbol;
  }
  if (const char* d = nl_langinfo(D_FMT)) DateFormatFromLocale(d, fs);
  if (const char* t = nl_langinfo(T_FMT)) {
    std::string tf = t;
    auto pos = tf.find('%', 1);
    if (pos != std::string::npos && pos > 2) fs.TimeSeparator = tf[2];
  }
  fs.LongTimeFormat = "h:mm:ss";
  fs.ShortTimeFormat = "h:mm";
  return fs;
}

const TFormatSettings& FormatSettings() {
  return Current();
}

void SetFormatSettings(const TFormatSettings& settings) {
  std::lock_guard lock(settingsMutex);
  Current() = settings;
}

std::string FormatDateTime(const std::string& f, TDateTime value, const TFormatSettings& fs) {
  CivilDateTime c = DecodeDateTime(value);
  std::string out;
  bool lastWasHour = false;
  for (size_t i = 0; i < f.size();) {
    char ch = f[i];
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ch == '\'' || ch == '"') {
      size_t end = f.find(ch, i + 1);
      if (end == std::string::npos) end = f.size();
      out.append(f, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    if (ch == '/') {
      out += fs.DateSeparator;
      ++i;
      continue;
    }
    if (ch == ':') {
      out += fs.TimeSeparator;
      ++i;
      continue;
    }
    int n = CountRun(f, i, lower);
    switch (lower) {
      case 'd':
        if (n == 1)
          out += std::to_string(c.day);
        else if (n == 2)
          out += fmt::format("{:02}", c.day);
        else if (n == 3)
          out += kShortDays[DayOfWeek(value) - 1];
        else
          out += kLongDays[DayOfWeek(value) - 1];
        break;
      case 'm':
        if (lastWasHour && n <= 2)
          out += n == 1 ? std::to_string(c.minute) : fmt::format("{:02}", c.minute);
        else if (n == 1)
          out += std::to_string(c.month);
        else if (n == 2)
          out += fmt::format("{:02}", c.month);
        else if (n == 3)
          out += kShortMonths[c.month - 1];
        else
          out += kLongMonths[c.month - 1];
        break;
      case 'y':
        out += n <= 2 ? fmt::format("{:02}", c.year % 100) : fmt::format("{:04}", c.year);
        break;
      case 'h':
        out += n == 1 ? std::to_string(c.hour) : fmt::format("{:02}", c.hour);
        break;
      case 'n':
        out += n == 1 ? std::to_string(c.minute) : fmt::format("{:02}", c.minute);
        break;
      case 's':
        out += n == 1 ? std::to_string(c.second) : fmt::format("{:02}", c.second);
        break;
      case 'z':
        out += n < 3 ? std::to_string(c.millisecond) : fmt::format("{:03}", c.millisecond);
        break;
      default:
        out.append(f, i, n > 0 ? n : 1);
        if (n == 0) n = 1;
        break;
    }
    if (lower == 'h')
      lastWasHour = true;
    else if (std::isalpha(static_cast<unsigned char>(lower)))
      lastWasHour = false;
    i += n;
  }
  return out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime(fs.ShortDateFormat, value, fs);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime(fs.LongTimeFormat, value, fs);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) {
  std::string text = DateToStr(value, fs);
  if (TimePart(value) != 0) text += " " + TimeToStr(value, fs);
  return text;
}

}  // namespace qw
