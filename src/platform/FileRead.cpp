#include "platform/FileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace qw {

std::string ReadWholeFile(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer; a regular file reads
  // the same either way.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) ThrowSystemError("open(" + path + ")");
  struct stat st {};
  if (::fstat(fd.Get(), &st) < 0) ThrowSystemError("fstat(" + path + ")");
  // A pipe or a device could block or never end.
  if (!S_ISREG(st.st_mode))
    ThrowSystemError("open(" + path + ")", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string content;
  // Files under /proc report no size: read until the end whatever st_size says.
  if (st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("read(" + path + ")");
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> TryReadWholeFile(const std::string& path) {
  try {
    return ReadWholeFile(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace qw
