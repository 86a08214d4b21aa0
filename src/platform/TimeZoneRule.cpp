#include "platform/TimeZoneRule.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

namespace chr = std::chrono;

constexpr int32_t kMaxOffsetSeconds = 24 * 3600;
constexpr int32_t kMaxChangeSeconds = 167 * 3600;

TTimeZoneReading Refused(const char* reason) {
  return {std::nullopt, reason};
}

// A cursor over the rule text; every reader leaves the position after what it took.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }

  // A zone name; only checked, never kept.
  bool Name() {
    size_t start = pos_;
    if (Take('<')) {
      while (!AtEnd() && (ascii::IsAlnum(Peek()) || Peek() == '+' || Peek() == '-')) ++pos_;
      size_t length = pos_ - start - 1;
      return Take('>') && length >= 3;
    }
    while (!AtEnd() && ascii::IsAlpha(Peek())) ++pos_;
    return pos_ - start >= 3;
  }

  // [+|-]h..[:mm[:ss]] with at most maxHourDigits hour digits, in seconds.
  std::optional<int32_t> Time(int maxHourDigits, int32_t maxSeconds) {
    int sign = 1;
    if (Take('-'))
      sign = -1;
    else
      Take('+');
    auto hours = Number(1, maxHourDigits);
    if (!hours) return std::nullopt;
    int32_t seconds = *hours * 3600;
    if (Take(':')) {
      auto minutes = Number(2, 2);
      if (!minutes || *minutes > 59) return std::nullopt;
      seconds += *minutes * 60;
      if (Take(':')) {
        auto secs = Number(2, 2);
        if (!secs || *secs > 59) return std::nullopt;
        seconds += *secs;
      }
    }
    if (seconds > maxSeconds) return std::nullopt;
    return sign * seconds;
  }

  std::optional<TZoneChange> Change() {
    TZoneChange change;
    if (Take('M')) {
      auto month = Number(1, 2);
      if (!month || *month < 1 || *month > 12 || !Take('.')) return std::nullopt;
      auto week = Number(1, 1);
      if (!week || *week < 1 || *week > 5 || !Take('.')) return std::nullopt;
      auto day = Number(1, 1);
      if (!day || *day > 6) return std::nullopt;
      change.Month = *month;
      change.Week = *week;
      change.DayOfWeek = *day;
    } else if (Take('J')) {
      auto day = Number(1, 3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
      change.Form = TZoneChange::kDayNoLeap;
      change.Day = *day;
    } else {
      auto day = Number(1, 3);
      if (!day || *day > 365) return std::nullopt;
      change.Form = TZoneChange::kDayOfYear;
      change.Day = *day;
    }
    if (Take('/')) {
      auto seconds = Time(3, kMaxChangeSeconds);
      if (!seconds) return std::nullopt;
      change.Seconds = *seconds;
    }
    return change;
  }

 private:
  std::optional<int32_t> Number(int minDigits, int maxDigits) {
    int32_t value = 0;
    int digits = 0;
    while (digits < maxDigits && ascii::IsDigit(Peek())) {
      value = value * 10 + (Peek() - '0');
      ++pos_;
      ++digits;
    }
    if (digits < minDigits) return std::nullopt;
    return value;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

constexpr size_t kTzifHeaderSize = 44;

// The size of the data block after a header at `at`, times of timeSize bytes.
uint64_t TzifDataSize(std::string_view file, size_t at, uint64_t timeSize) {
  uint64_t isutcnt = BigEndian32(file, at + 20);
  uint64_t isstdcnt = BigEndian32(file, at + 24);
  uint64_t leapcnt = BigEndian32(file, at + 28);
  uint64_t timecnt = BigEndian32(file, at + 32);
  uint64_t typecnt = BigEndian32(file, at + 36);
  uint64_t charcnt = BigEndian32(file, at + 40);
  return timecnt * timeSize + timecnt + typecnt * 6 + charcnt + leapcnt * (timeSize + 4) +
         isstdcnt + isutcnt;
}

bool IsTzifHeader(std::string_view file, size_t at) {
  return file.size() >= at + kTzifHeaderSize && file.substr(at, 4) == "TZif";
}

bool HasDotDotComponent(const std::string& name) {
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") return true;
  }
  return false;
}

TTimeZoneReading ReadTzifFile(const std::string& path) {
  auto file = TryReadWholeFile(path);
  if (!file) return {std::nullopt, "cannot read " + path};
  TTimeZoneReading reading = ParseTzifFooter(*file);
  if (!reading.Zone) reading.Reason = path + ": " + reading.Reason;
  return reading;
}

TTimeZoneReading Utc() {
  return {TTimeZoneInformation{}, ""};
}

chr::sys_days DayOfChange(const TZoneChange& change, int year) {
  chr::year y{year};
  switch (change.Form) {
    case TZoneChange::kDayNoLeap: {
      // 29 February is never counted: day 60 is 1 March in every year.
      int extra = y.is_leap() && change.Day >= 60 ? 1 : 0;
      return chr::sys_days{y / chr::January / 1} + chr::days{change.Day - 1 + extra};
    }
    case TZoneChange::kDayOfYear:
      return chr::sys_days{y / chr::January / 1} + chr::days{change.Day};
    case TZoneChange::kMonthWeekDay:
      break;
  }
  chr::weekday weekday{static_cast<unsigned>(change.DayOfWeek)};
  chr::month month{static_cast<unsigned>(change.Month)};
  if (change.Week >= 5) return chr::sys_days{y / month / weekday[chr::last]};
  return chr::sys_days{y / month / weekday[static_cast<unsigned>(change.Week)]};
}

}  // namespace

TTimeZoneReading ParsePosixTimeZone(std::string_view rule) {
  RuleReader r(rule);
  if (!r.Name()) return Refused(kRuleBadName);
  auto stdWest = r.Time(2, kMaxOffsetSeconds);
  if (!stdWest) return Refused(kRuleBadOffset);
  TTimeZoneInformation zone;
  zone.Bias = *stdWest / 60;
  if (r.AtEnd()) return {zone, ""};

  if (!r.Name()) return Refused(kRuleBadName);
  int32_t dstWest = *stdWest - 3600;
  if (!r.AtEnd() && r.Peek() != ',') {
    auto offset = r.Time(2, kMaxOffsetSeconds);
    if (!offset) return Refused(kRuleBadOffset);
    dstWest = *offset;
  }
  std::optional<TZoneChange> start, end;
  if (r.AtEnd()) {
    RuleReader usa("M3.2.0,M11.1.0");
    start = usa.Change();
    usa.Take(',');
    end = usa.Change();
  } else {
    if (!r.Take(',') || !(start = r.Change())) return Refused(kRuleBadChange);
    if (!r.Take(',') || !(end = r.Change())) return Refused(kRuleBadChange);
  }
  if (!r.AtEnd()) return Refused(kRuleTrailing);

  zone.HasDaylightSaving = true;
  if (dstWest <= *stdWest) {
    zone.DaylightBias = (dstWest - *stdWest) / 60;
    zone.DaylightDate = *start;
    zone.StandardDate = *end;
  } else {
    // Daylight time behind standard time: the "daylight" part is the usual standard time.
    zone.Bias = dstWest / 60;
    zone.DaylightBias = (*stdWest - dstWest) / 60;
    zone.DaylightDate = *end;
    zone.StandardDate = *start;
  }
  return {zone, ""};
}

TTimeZoneReading ParseTzifFooter(std::string_view file) {
  if (file.size() < 4 || file.substr(0, 4) != "TZif") return Refused(kTzifBadMagic);
  if (file.size() < kTzifHeaderSize) return Refused(kTzifTooShort);
  if (file[4] == '\0') return Refused(kTzifVersion1);
  uint64_t second = kTzifHeaderSize + TzifDataSize(file, 0, 4);
  if (second > file.size() || !IsTzifHeader(file, second)) return Refused(kTzifTruncated);
  uint64_t footer = second + kTzifHeaderSize + TzifDataSize(file, second, 8);
  if (footer > file.size()) return Refused(kTzifTruncated);
  std::string_view rest = file.substr(footer);
  if (rest.empty() || rest[0] != '\n') return Refused(kTzifNoFooter);
  size_t close = rest.find('\n', 1);
  if (close == std::string_view::npos) return Refused(kTzifNoFooter);
  std::string_view rule = rest.substr(1, close - 1);
  if (rule.empty()) return Refused(kTzifEmptyRule);
  return ParsePosixTimeZone(rule);
}

TTimeZoneReading ReadTimeZone(std::optional<std::string_view> tz, const std::string& localtime,
                              const std::string& zoneinfoDir) {
  namespace fs = std::filesystem;
  if (!tz) {
    std::error_code ec;
    if (!fs::exists(localtime, ec)) return Utc();
    return ReadTzifFile(localtime);
  }
  std::string_view value = *tz;
  if (!value.empty() && value[0] == ':') value.remove_prefix(1);
  if (value.empty()) return Utc();
  std::string name(value);
  if (!HasDotDotComponent(name)) {
    std::string path = name[0] == '/' ? name : zoneinfoDir + "/" + name;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return ReadTzifFile(path);
  }
  TTimeZoneReading reading = ParsePosixTimeZone(value);
  if (!reading.Zone) reading.Reason = "TZ=" + name + ": " + reading.Reason;
  return reading;
}

TTimeZoneReading GetSystemTimeZoneInformation() {
  const char* tz = ::getenv("TZ");
  const char* dir = ::getenv("TZDIR");
  std::string zoneinfo = dir && *dir ? dir : "/usr/share/zoneinfo";
  return ReadTimeZone(tz ? std::optional<std::string_view>(tz) : std::nullopt, "/etc/localtime",
                      zoneinfo);
}

CivilDateTime ChangeInYear(const TZoneChange& change, int year) {
  chr::sys_seconds at = DayOfChange(change, year) + chr::seconds{change.Seconds};
  chr::sys_days day = chr::floor<chr::days>(at);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss time{at - day};
  CivilDateTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(time.hours().count());
  c.minute = static_cast<int>(time.minutes().count());
  c.second = static_cast<int>(time.seconds().count());
  return c;
}

TMonthWeek ChangeMonthWeek(const TZoneChange& change, int year) {
  if (change.Form == TZoneChange::kMonthWeekDay) return {change.Month, change.Week};
  chr::year_month_day ymd{DayOfChange(change, year)};
  int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return {static_cast<int>(static_cast<unsigned>(ymd.month())), (day - 1) / 7 + 1};
}

}  // namespace qw
