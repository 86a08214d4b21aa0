#pragma once

#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace qw {

// Number forms inside message bodies.
//
// Date-times and durations (day counts) travel as the whole number trunc(value x
// 4294967295): 1.0 is "4294967295". The fraction below one unit (under a millisecond of a
// day) is lost, so a round trip may come back a hair below the value sent.
// Raises std::out_of_range for a value that has no 64-bit form (NaN, infinite, huge).
std::string DateTimeToMsgText(TDateTime value);
// The text as a signed 64-bit integer divided by 4294967295; a text that is not such an
// integer gives the current date-time (Now()).
TDateTime MsgTextToDateTime(std::string_view text);
// The decimal text of trunc(value); std::out_of_range as above.
std::string FloatToIntText(double value);

}  // namespace qw
