#include "portal/WebRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/SystemError.h"

namespace qw {

namespace {

constexpr std::string_view kCgiFolder = "cgi-bin";
const char* const kNotFoundPage = "/notfound.htm";

std::atomic<bool> openat2Missing{false};

std::vector<std::string_view> Components(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= relative.size();) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > pos) parts.push_back(relative.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

int WalkBeneath(int rootFd, std::string_view relative, int flags) {
  if (!relative.empty() && relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string_view> parts = Components(relative);
  if (parts.empty()) return ::openat(rootFd, ".", flags | O_CLOEXEC);
  UniqueFd dir;
  int at = rootFd;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == parts.size();
    int fd = ::openat(
        at, name.c_str(),
        last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (last) {
      // With O_PATH, O_NOFOLLOW opens a link itself instead of failing on it.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
      }
      return fd;
    }
    dir.Reset(fd);
    at = fd;
  }
  return -1;
}

TWebRoot::TWebRoot(std::string folder, const TMimeTypes& mime) : mime_(mime) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) ThrowSystemError("realpath(" + folder + ")");
  folder_ = real;
  std::free(real);
  rootFd_.Reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_.Valid()) ThrowSystemError("open(" + folder_ + ")");
}

UniqueFd TWebRoot::OpenBeneath(std::string_view relative, int flags) const {
  std::string rel(relative.empty() ? "." : relative);
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootFd_.Get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return UniqueFd(static_cast<int>(fd));
    openat2Missing = true;  // an old kernel or a filter that forbids it
  }
  return UniqueFd(WalkBeneath(rootFd_.Get(), rel, flags));
}

bool TWebRoot::IsAcceptablePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || c == '\\' || c == ':') return false;
  }
  if (path.find("//") != std::string_view::npos) return false;
  // No component may start with a dot: that refuses ".", "..", and hidden files at once.
  return path.find("/.") == std::string_view::npos;
}

bool TWebRoot::IsRegularFile(std::string_view relative) const {
  UniqueFd fd = OpenBeneath(relative, O_PATH);
  struct stat st {};
  return fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TWebRoot::IsFolder(std::string_view relative) const {
  UniqueFd fd = OpenBeneath(relative, O_PATH | O_DIRECTORY);
  return fd.Valid();
}

std::optional<std::string> TWebRoot::RelativeToRoot(std::string_view fullPath) const {
  if (fullPath.size() <= folder_.size() + 1) return std::nullopt;
  if (fullPath.substr(0, folder_.size()) != folder_ || fullPath[folder_.size()] != '/')
    return std::nullopt;
  return std::string(fullPath.substr(folder_.size() + 1));
}

std::optional<TWebRoot::TDefaultDocument> TWebRoot::FindDefaultDocument(
    const std::string& folder) const {
  for (const char* name : {"notfound.htm", "index.html", "index.htm"}) {
    std::string candidate = folder + name;
    if (IsRegularFile(candidate)) return TDefaultDocument{candidate, false};
  }
  // CGI programs named "index" with one of the executable extensions the system lists.
  if (const char* pathExt = std::getenv("PATHEXT")) {
    std::string_view list = pathExt;
    for (size_t pos = 0; pos <= list.size();) {
      size_t semi = list.find(';', pos);
      if (semi == std::string_view::npos) semi = list.size();
      std::string_view entry = list.substr(pos, semi - pos);
      pos = semi + 1;
      if (entry.size() < 2 || entry.front() != '.') continue;
      std::string candidate = std::string(kCgiFolder) + "/" + folder + "index" + std::string(entry);
      if (IsRegularFile(candidate)) return TDefaultDocument{candidate, true};
    }
  }
  return std::nullopt;
}

std::optional<TWebRoot::TDefaultDocument> TWebRoot::LookupRootCache(
    const std::string& folder) const {
  {
    std::lock_guard lock(cacheLock_);
    auto it = rootCache_.find(folder);
    if (it != rootCache_.end()) return it->second;
  }
  auto found = FindDefaultDocument(folder);
  // Only folders that exist are remembered, and only so many.
  if (IsFolder(folder)) {
    std::lock_guard lock(cacheLock_);
    if (rootCache_.size() < kMaxCachedFolders) rootCache_.emplace(folder, found);
  }
  return found;
}

TResolution TWebRoot::OpenFileResponse(std::string_view relative) const {
  bool missing = false;
  return OpenFileResponse(relative, missing);
}

TResolution TWebRoot::OpenFileResponse(std::string_view relative, bool& missing) const {
  TResolution r;
  r.Status = 403;
  missing = false;
  if (ascii::EqualsIgnoreCase(relative.substr(0, kCgiFolder.size() + 1), "cgi-bin/"))
    return r;  // programs are never sent as files
  UniqueFd fd = OpenBeneath(relative, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.Valid()) {
    missing = errno == ENOENT || errno == ENOTDIR;
    r.Status = (errno == ELOOP || errno == EXDEV) ? 403 : 404;
    return r;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    r.Status = 404;
    return r;
  }
  if (!S_ISREG(st.st_mode)) return r;  // a folder, a device, a pipe
  r.Result = TResolution::kFile;
  r.Status = 200;
  r.File = std::move(fd);
  r.Size = static_cast<uint64_t>(st.st_size);
  r.ContentType = ContentTypeOf(mime_, relative);
  return r;
}

TResolution TWebRoot::FindCgiScript(std::string_view path) const {
  // path is "/cgi-bin/..." (any letter case in the folder name)
  TResolution r;
  r.Status = 404;
  if (!IsFolder(kCgiFolder)) return r;
  std::string script(kCgiFolder);
  std::vector<std::string_view> parts = Components(path.substr(kCgiFolder.size() + 1));
  for (size_t i = 0; i < parts.size(); ++i) {
    script += "/";
    script += parts[i];
    if (IsFolder(script)) continue;
    if (!IsRegularFile(script)) return r;
    r.Result = TResolution::kCgi;
    r.Status = 200;
    r.Script = script;
    for (size_t j = i + 1; j < parts.size(); ++j) r.PathInfo.append("/").append(parts[j]);
    return r;
  }
  return r;
}

TResolution TWebRoot::Resolve(std::string_view path, bool portalPages) const {
  TResolution r;
  r.Status = 403;
  if (!IsAcceptablePath(path)) return r;
  if (ascii::EqualsIgnoreCase(path.substr(1, kCgiFolder.size() + 1), "cgi-bin/"))
    return FindCgiScript(path);
  std::string relative(path.substr(1));
  if (path.back() == '/') {
    auto document = LookupRootCache(relative);
    if (document && document->IsCgi) {
      r.Result = TResolution::kCgi;
      r.Status = 200;
      r.Script = document->Document;
      return r;
    }
    relative = document ? document->Document : relative + "index.html";
  } else if (FileExtension(path).empty()) {
    r.Result = TResolution::kRedirect;
    r.Status = 302;
    r.Location = std::string(path) + "/";
    return r;
  }
  bool missing = false;
  TResolution file = OpenFileResponse(relative, missing);
  if (!missing) return file;
  // Missing: the portal shows its not-found page; without it (or for that page itself,
  // which would otherwise redirect to itself for ever) the answer is a plain 404.
  r.Status = 404;
  if (portalPages && path != kNotFoundPage) {
    r.Result = TResolution::kRedirect;
    r.Status = 302;
    r.Location = kNotFoundPage;
  }
  return r;
}

}  // namespace qw
