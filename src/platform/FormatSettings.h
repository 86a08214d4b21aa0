#pragma once

#include <string>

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

}  // namespace qw
