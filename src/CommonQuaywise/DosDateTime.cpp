#include "CommonQuaywise/DosDateTime.h"

#include <sys/stat.h>

namespace qw {

std::optional<TDateTime> DosDateTimeToDateTime(uint32_t dosDateTime) {
  CivilDateTime c;
  c.year = 1980 + static_cast<int>(dosDateTime >> 25);
  c.month = static_cast<int>((dosDateTime >> 21) & 0x0F);
  c.day = static_cast<int>((dosDateTime >> 16) & 0x1F);
  c.hour = static_cast<int>((dosDateTime >> 11) & 0x1F);
  c.minute = static_cast<int>((dosDateTime >> 5) & 0x3F);
  c.second = static_cast<int>(dosDateTime & 0x1F) * 2;
  TDateTime value;
  if (!TryEncodeDateTime(c, value)) return std::nullopt;
  return value;
}

uint32_t DateTimeToDosDateTime(TDateTime value) {
  CivilDateTime c = DecodeDateTime(value);
  if (c.year < 1980 || c.year > 2107) return 0;
  return static_cast<uint32_t>(c.year - 1980) << 25 | static_cast<uint32_t>(c.month) << 21 |
         static_cast<uint32_t>(c.day) << 16 | static_cast<uint32_t>(c.hour) << 11 |
         static_cast<uint32_t>(c.minute) << 5 | static_cast<uint32_t>(c.second / 2);
}

int64_t FileAge(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return DateTimeToDosDateTime(UnixToLocalDateTime(st.st_mtim.tv_sec));
}

}  // namespace qw
