#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace qw {

// The packed 32-bit date-time of the DOS file system, local time, as the clients and the
// file messages carry it:
//   bits 31-25 year - 1980 (0..127)   bits 24-21 month (1..12)   bits 20-16 day (1..31)
//   bits 15-11 hour (0..23)           bits 10-5 minute (0..59)   bits 4-0 seconds / 2 (0..29)
// Seconds are kept to even values; there are no milliseconds.

// Empty when a field is out of its range or the day does not exist in its month.
std::optional<TDateTime> DosDateTimeToDateTime(uint32_t dosDateTime);
// 0 for a date before 1980 or after 2107; odd seconds are rounded down.
uint32_t DateTimeToDosDateTime(TDateTime value);

// The modification time of the file in this form; -1 when the file cannot be read.
int64_t FileAge(const std::string& path);

}  // namespace qw
