#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qw::test {

// A small tmpfs mounted on a folder (made when missing) for the life of the object: a disk
// that fills up (size), or one that cannot be written at all (readOnly), which even root
// cannot write. Needs root; Why() says why it could not be mounted.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, const std::string& size, bool readOnly = false)
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::string options = "size=" + size + ",mode=0700";
    unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) < 0)
      why_ = "mount tmpfs on " + folder_ + ": " + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  const std::string& Why() const { return why_; }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace qw::test
