#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"
#include "portal/MimeTypes.h"

namespace qw {

// openat2's confinement done by hand, one component at a time with O_NOFOLLOW, for kernels
// without openat2: no symbolic link is followed, ".." and absolute paths are refused
// (EXDEV). Returns the descriptor, or -1 with errno.
int WalkBeneath(int rootFd, std::string_view relative, int flags);

// What a request path resolves to.
struct TResolution {
  enum Kind { kFile, kCgi, kRedirect, kError };
  Kind Result = kError;
  int Status = 404;         // kError: 403 or 404
  UniqueFd File;            // kFile: open for reading
  uint64_t Size = 0;        // kFile
  std::string ContentType;  // kFile
  std::string Location;     // kRedirect: the target (a path of this server)
  std::string Script;       // kCgi: the program, relative to the root ("cgi-bin/x")
  std::string PathInfo;     // kCgi: the components after the program, with a leading "/"
};

// The web folder of the embedded web server and how request paths map into it.
//
// Every file is opened relative to the root folder's descriptor with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (a walk component by component with O_NOFOLLOW
// where the kernel lacks openat2), so no "..", absolute path or symbolic link can lead
// outside, whatever the path holds. Paths with a dot-file component, a control byte, a
// backslash, a colon, "//" or "/./" are refused before any lookup.
//
// Threads: Resolve may be called from every connection thread; the default-document
// cache has its own lock.
class TWebRoot {
 public:
  // Opens the folder; raises std::system_error when it cannot be opened.
  TWebRoot(std::string folder, const TMimeTypes& mime);

  const std::string& Folder() const { return folder_; }

  // The outcome for a decoded request path. With portalPages, a missing file is sent to
  // the portal's "/notfound.htm"; without them it is a 404.
  TResolution Resolve(std::string_view path, bool portalPages) const;

  // A file for a response: 403 for a folder, a special file or anything under cgi-bin,
  // 404 when it cannot be opened.
  TResolution OpenFileResponse(std::string_view relative) const;
  // The same; missing tells whether the open failed because nothing has that name.
  TResolution OpenFileResponse(std::string_view relative, bool& missing) const;

  // Opens a path relative to the root without leaving it; -1 with errno on failure.
  UniqueFd OpenBeneath(std::string_view relative, int flags) const;

  // The default document of a folder ("" for the root, else "dir/"), relative to the
  // root, and whether it is a CGI program; nullopt when the folder holds none.
  struct TDefaultDocument {
    std::string Document;
    bool IsCgi = false;
  };
  std::optional<TDefaultDocument> LookupRootCache(const std::string& folder) const;

  // A full file-system path below the root, as a path relative to it; nullopt for
  // anything else (a sibling folder whose name starts like the root's is not below it).
  std::optional<std::string> RelativeToRoot(std::string_view fullPath) const;

  // The form checks alone: whether a decoded path may be looked up at all.
  static bool IsAcceptablePath(std::string_view path);

 private:
  bool IsRegularFile(std::string_view relative) const;
  bool IsFolder(std::string_view relative) const;
  std::optional<TDefaultDocument> FindDefaultDocument(const std::string& folder) const;
  TResolution FindCgiScript(std::string_view path) const;

  std::string folder_;  // absolute, without a trailing "/"
  UniqueFd rootFd_;
  const TMimeTypes& mime_;
  // Folder -> default document, filled on first use and kept while the server runs;
  // bounded, so that requests for made-up folders cannot grow it without end.
  static constexpr size_t kMaxCachedFolders = 4096;
  mutable std::mutex cacheLock_;
  mutable std::map<std::string, std::optional<TDefaultDocument>, std::less<>> rootCache_;
};

}  // namespace qw
