#include "platform/FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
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

// Reads the numbers of a date or a time off the front of a text.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : s_(text) {}

  void SkipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == s_.size();
  }
  bool Char(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Up to 9 digits, so that the value cannot overflow.
  bool Number(int& value, int& digits) {
    SkipBlanks();
    value = 0;
    digits = 0;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      if (++digits > 9) return false;
      value = value * 10 + (s_[pos_++] - '0');
    }
    return digits > 0;
  }
  size_t Pos() const { return pos_; }
  void SetPos(size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class DateOrder { DMY, MDY, YMD };

DateOrder DateOrderOf(const std::string& format) {
  for (char c : format) {
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'd':
        return DateOrder::DMY;
      case 'm':
        return DateOrder::MDY;
      case 'y':
        return DateOrder::YMD;
      default:
        break;
    }
  }
  return DateOrder::MDY;
}

int ExpandTwoDigitYear(int year) {
  constexpr int kCenturyWindow = 50;
  int currentYear = DecodeDateTime(Now()).year;
  int windowStart = currentYear - kCenturyWindow;
  year += windowStart / 100 * 100;
  if (year < windowStart) year += 100;
  return year;
}

bool ScanDate(DateTimeScanner& in, const TFormatSettings& fs, TDateTime& out) {
  int n[3] = {0, 0, 0}, digits[3] = {0, 0, 0};
  if (!in.Number(n[0], digits[0]) || !in.Char(fs.DateSeparator) || !in.Number(n[1], digits[1]))
    return false;
  int count = 2;
  size_t afterTwo = in.Pos();
  if (in.Char(fs.DateSeparator)) {
    if (in.Number(n[2], digits[2]))
      count = 3;
    else
      in.SetPos(afterTwo);
  }
  int year = 0, month = 0, day = 0, yearDigits = 4;
  DateOrder order = DateOrderOf(fs.ShortDateFormat);
  if (count == 2) {
    year = DecodeDateTime(Now()).year;
    if (order == DateOrder::DMY)
      day = n[0], month = n[1];
    else
      month = n[0], day = n[1];
  } else if (order == DateOrder::DMY) {
    day = n[0], month = n[1], year = n[2], yearDigits = digits[2];
  } else if (order == DateOrder::MDY) {
    month = n[0], day = n[1], year = n[2], yearDigits = digits[2];
  } else {
    year = n[0], month = n[1], day = n[2], yearDigits = digits[0];
  }
  if (yearDigits <= 2) year = ExpandTwoDigitYear(year);
  CivilDateTime c;
  c.year = year, c.month = month, c.day = day;
  return TryEncodeDateTime(c, out);
}

bool ScanTime(DateTimeScanner& in, const TFormatSettings& fs, TDateTime& out) {
  int hour = 0, minute = 0, second = 0, ms = 0, digits = 0;
  if (!in.Number(hour, digits) || !in.Char(fs.TimeSeparator) || !in.Number(minute, digits))
    return false;
  if (in.Char(fs.TimeSeparator)) {
    if (!in.Number(second, digits)) return false;
    if (in.Char('.')) {
      if (!in.Number(ms, digits) || digits > 3) return false;
      while (digits++ < 3) ms *= 10;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  out = EncodeTime(hour, minute, second, ms);
  return true;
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

bool TryStrToDate(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  DateTimeScanner in(text);
  TDateTime value;
  if (!ScanDate(in, fs, value) || !in.AtEnd()) return false;
  out = value;
  return true;
}

bool TryStrToTime(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  DateTimeScanner in(text);
  TDateTime value;
  if (!ScanTime(in, fs, value) || !in.AtEnd()) return false;
  out = value;
  return true;
}

bool TryStrToDateTime(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  DateTimeScanner in(text);
  TDateTime date = 0, time = 0;
  if (ScanDate(in, fs, date)) {
    if (!in.AtEnd() && (!ScanTime(in, fs, time) || !in.AtEnd())) return false;
    out = date < 0 ? date - time : date + time;
    return true;
  }
  return TryStrToTime(text, out, fs);
}

std::string FloatToStr(double value, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  std::string text = fmt::format("{:.15g}", value);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      out += fs.DecimalSeparator;
    } else if (c == 'e') {
      // "1e-05" -> "1E-5", "1e+20" -> "1E20"
      out += 'E';
      if (text[++i] == '-') out += '-';
      ++i;
      while (i + 1 < text.size() && text[i] == '0') ++i;
      out.append(text, i, std::string::npos);
      break;
    } else {
      out += c;
    }
  }
  return out;
}

bool TryStrToFloat(std::string_view text, double& out, const TFormatSettings& fs) {
  size_t i = 0, end = text.size();
  while (i < end && text[i] == ' ') ++i;
  while (end > i && text[end - 1] == ' ') --end;
  // Rebuilt with '.' so that the conversion does not depend on the C locale.
  std::string plain;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') plain += '-';
    ++i;
  }
  int digits = 0;
  auto takeDigits = [&] {
    int n = 0;
    while (i < end && std::isdigit(static_cast<unsigned char>(text[i]))) plain += text[i++], ++n;
    return n;
  };
  digits += takeDigits();
  if (i < end && text[i] == fs.DecimalSeparator) {
    plain += '.';
    ++i;
    digits += takeDigits();
  }
  if (digits == 0) return false;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    if (takeDigits() == 0) return false;
  }
  if (i != end) return false;
  double value = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec != std::errc() || ptr != plain.data() + plain.size() || !std::isfinite(value))
    return false;
  out = value;
  return true;
}

}  // namespace qw
