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

namespace {

// Removes the temporary file unless the rename took it.
struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  TempFile temp{folder + "/." + base + ".XXXXXX"};
  UniqueFd fd(::mkstemp(temp.path.data()));
  if (!fd.Valid()) {
    temp.path.clear();
    ThrowSystemError("mkstemp(" + folder + ")");
  }
  WriteAll(fd.Get(), content, temp.path);
  if (::fchmod(fd.Get(), mode) < 0) ThrowSystemError("fchmod(" + temp.path + ")");
  if (::fsync(fd.Get()) < 0) ThrowSystemError("fsync(" + temp.path + ")");
  if (::close(fd.Release()) < 0) ThrowSystemError("close(" + temp.path + ")");
  if (::rename(temp.path.c_str(), path.c_str()) < 0) ThrowSystemError("rename(" + path + ")");
  temp.keep = true;
  // The rename itself must reach the disk too.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
}

void AppendToFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd.Valid()) ThrowSystemError("open(" + path + ")");
  WriteAll(fd.Get(), content, path);
}

}  // namespace qw
