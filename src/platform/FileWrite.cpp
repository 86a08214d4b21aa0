#include "platform/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace qw {

void WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("write(" + what + ")");
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string temp = path + ".tmp";
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.Valid()) ThrowSystemError("open(" + temp + ")");
    // An older temporary file may carry other permissions.
    if (::fchmod(fd.Get(), mode) < 0) ThrowSystemError("fchmod(" + temp + ")");
    WriteAll(fd.Get(), content, temp);
    if (::fsync(fd.Get()) < 0) ThrowSystemError("fsync(" + temp + ")");
  }
  if (::rename(temp.c_str(), path.c_str()) < 0) {
    int err = errno;
    ::unlink(temp.c_str());
    ThrowSystemError("rename(" + path + ")", err);
  }
}

void AppendToFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd.Valid()) ThrowSystemError("open(" + path + ")");
  WriteAll(fd.Get(), content, path);
}

}  // namespace qw
