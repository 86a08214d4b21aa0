#pragma once

#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace qw {

// Regional formats in the manner of the Windows regional settings: read once from the
// process locale at start; tests set them explicitly. SQL literals never use them.
//
// Date and time format letters: d dd (day), m mm (month; minutes after h), mmm mmmm (month
// names), yy yyyy, h hh, n nn (minutes), s ss, z zzz, "/" the date separator, ":" the time
// separator, text in single or double quotes as it stands.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongTimeFormat = "h:mm:ss";
  std::string ShortTimeFormat = "h:mm";
  std::string CurrencyString = "$";

  // Reads LC_NUMERIC, LC_MONETARY and LC_TIME of the current C locale (after
  // setlocale(LC_ALL, "")), then sets the program's time formats: hour without a
  // leading zero, "h:mm:ss" and "h:mm" with the locale's time separator.
  static TFormatSettings FromLocale();
};

const TFormatSettings& FormatSettings();
void SetFormatSettings(const TFormatSettings& settings);

std::string FormatDateTime(const std::string& format, TDateTime value,
                           const TFormatSettings& fs = FormatSettings());
// The short date, a blank and the long time; at exactly midnight only the date.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& fs = FormatSettings());

// Text to date-time in the regional formats, as the ini and the consoles write them. The
// date is read in the order of ShortDateFormat (day, month, year in some order) with
// DateSeparator; two numbers mean the current year; a year of one or two digits falls in
// the 100 years that end 50 years after the current one. The time is h:mm, h:mm:ss or
// h:mm:ss.zzz with TimeSeparator, 24-hour. Blanks around the text are allowed. false for
// anything else, leaving out untouched.
bool TryStrToDate(std::string_view text, TDateTime& out,
                  const TFormatSettings& fs = FormatSettings());
bool TryStrToTime(std::string_view text, TDateTime& out,
                  const TFormatSettings& fs = FormatSettings());
// A date, a date followed by a time, or a time alone (day 0).
bool TryStrToDateTime(std::string_view text, TDateTime& out,
                      const TFormatSettings& fs = FormatSettings());

// Decimal text of a double with up to 15 significant digits and DecimalSeparator
// ("0,25" under a comma); exponent form "1E-5" for very small or large values.
std::string FloatToStr(double value, const TFormatSettings& fs = FormatSettings());
// [sign] digits [separator digits] [E [sign] digits], blanks around allowed; only
// DecimalSeparator counts as the separator, so "0,25" is not a number under ".". false for
// anything else (out untouched).
bool TryStrToFloat(std::string_view text, double& out,
                   const TFormatSettings& fs = FormatSettings());

}  // namespace qw
