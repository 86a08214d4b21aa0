#include "CommonQuaywise/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "CommonQuaywise/DosDateTime.h"
#include "platform/AsciiText.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace qw {

namespace {

constexpr auto Upper = ascii::ToUpper;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

DirHandle OpenDir(const std::string& folder) {
  return DirHandle(::opendir(folder.c_str()));
}

// The folder of a mask ("." when it has none) and its last component.
std::pair<std::string, std::string> SplitMask(const std::string& mask) {
  size_t slash = mask.rfind('/');
  if (slash == std::string::npos) return {".", mask};
  return {slash == 0 ? "/" : mask.substr(0, slash), mask.substr(slash + 1)};
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

void RemoveEntries(int dirFd, const std::string& path, dev_t device);

// Deletes one entry of the folder open as dirFd; a folder is emptied first.
void RemoveEntry(int dirFd, const std::string& folderPath, const std::string& name, dev_t device) {
  const std::string path = JoinPath(folderPath, name);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    ThrowSystemError("lstat(" + path + ")");
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) ThrowSystemError("unlink(" + path + ")");
    return;
  }
  if (st.st_dev != device) throw EFolderTreeRefused(path, "another file system");
  UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) ThrowSystemError("open(" + path + ")");
  RemoveEntries(sub.Get(), path, device);
  sub.Reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ThrowSystemError("rmdir(" + path + ")");
}

void RemoveEntries(int dirFd, const std::string& path, dev_t device) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) ThrowSystemError("stat(" + path + ")");
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmod(dirFd, (st.st_mode & 07777) | S_IRWXU) != 0)
    ThrowSystemError("chmod(" + path + ")");

  // The names first: the directory is not changed while it is being read.
  std::vector<std::string> names;
  {
    int readFd = ::dup(dirFd);
    if (readFd < 0) ThrowSystemError("dup(" + path + ")");
    DirHandle dir(::fdopendir(readFd));
    if (!dir) {
      ::close(readFd);
      ThrowSystemError("opendir(" + path + ")");
    }
    while (dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }
  for (const auto& name : names) RemoveEntry(dirFd, path, name, device);
}

}  // namespace

std::string ExtractFileNameNoExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool MatchesFileMask(std::string_view name, std::string_view mask) {
  if (mask == "*.*") mask = "*";
  size_t n = 0, m = 0;
  size_t starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Upper(mask[m]) == Upper(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

void ListFilesByMask(const std::string& mask, std::vector<std::string>& names) {
  auto [folder, pattern] = SplitMask(mask);
  DirHandle dir = OpenDir(folder);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get()))
    if (MatchesFileMask(e->d_name, pattern)) names.emplace_back(e->d_name);
}

void ListSubfolders(const std::string& folder, std::vector<std::string>& names) {
  DirHandle dir = OpenDir(folder);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(std::move(name));
  }
}

void DeleteFilesByMask(const std::string& mask) {
  auto [folder, pattern] = SplitMask(mask);
  std::vector<std::string> names;
  ListFilesByMask(mask, names);
  for (const auto& name : names)
    if (name != "." && name != "..") ::unlink(JoinPath(folder, name).c_str());
}

void DeleteFolderTree(const std::string& folder) {
  if (folder.find_first_not_of(" \t") == std::string::npos)
    throw EFolderTreeRefused(folder, "empty path");
  std::string path = folder;
  // "link/" would make lstat look through the link.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string last =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // rmdir refuses them, but only after the content would be gone.
  if (last == "." || last == "..") throw EFolderTreeRefused(folder, "dot folder");

  struct stat st {
  }, parent{};
  if (::lstat(path.c_str(), &st) != 0) ThrowSystemError("lstat(" + path + ")");
  if (S_ISLNK(st.st_mode)) throw EFolderTreeRefused(folder, "symbolic link");
  if (!S_ISDIR(st.st_mode)) ThrowSystemError("rmdir(" + path + ")", ENOTDIR);
  // The folder is no link, so its ".." is its real parent.
  const std::string parentPath = path + "/..";
  if (::stat(parentPath.c_str(), &parent) != 0) ThrowSystemError("stat(" + parentPath + ")");
  if (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)
    throw EFolderTreeRefused(folder, "root folder");
  if (parent.st_dev != st.st_dev) throw EFolderTreeRefused(folder, "mount point");

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) ThrowSystemError("open(" + path + ")");
  RemoveEntries(fd.Get(), path, st.st_dev);
  fd.Reset();
  if (::rmdir(path.c_str()) != 0) ThrowSystemError("rmdir(" + path + ")");
}

bool ShellRenameFile(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return ::unlink(from.c_str()) == 0;
}

int32_t SetFileDosDateTime(const std::string& path, uint32_t dosDateTime) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return errno;
  std::optional<TDateTime> local = DosDateTimeToDateTime(dosDateTime);
  if (!local) return EINVAL;
  timespec times[2] = {{LocalDateTimeToUnix(*local), 0}, {LocalDateTimeToUnix(*local), 0}};
  if (::futimens(fd.Get(), times) != 0) return errno;
  return 0;
}

bool WriteBlock(int fd, const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC) return false;
      ThrowSystemError("write");
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qw
