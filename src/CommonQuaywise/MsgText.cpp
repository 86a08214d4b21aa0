#include "CommonQuaywise/MsgText.h"

#include <cmath>
#include <stdexcept>

#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr double kMsgTextScale = 4294967295.0;

std::string TruncatedText(double value) {
  double t = std::trunc(value);
  // 2^63 is exact as a double; anything from it up (or NaN) has no int64 form.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw std::out_of_range("number out of range for a message: " + std::to_string(value));
  return std::to_string(static_cast<int64_t>(t));
}

}  // namespace

std::string DateTimeToMsgText(TDateTime value) {
  return TruncatedText(value * kMsgTextScale);
}

TDateTime MsgTextToDateTime(std::string_view text) {
  auto v = ascii::ParseInt64(text);
  if (!v) return Now();
  return static_cast<double>(*v) / kMsgTextScale;
}

std::string FloatToIntText(double value) {
  return TruncatedText(value);
}

}  // namespace qw
