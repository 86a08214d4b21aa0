#pragma once

#include "platform/FormatSettings.h"

namespace qw::test {

// A day-first regional format ("dd/mm/yyyy") with the given decimal separator; the other
// of "." and "," groups thousands.
inline TFormatSettings DayFirstSettings(char decimal) {
  TFormatSettings fs;
  fs.DecimalSeparator = decimal;
  fs.ThousandSeparator = decimal == ',' ? '.' : ',';
  fs.DateSeparator = '/';
  fs.ShortDateFormat = "dd/mm/yyyy";
  return fs;
}

}  // namespace qw::test
