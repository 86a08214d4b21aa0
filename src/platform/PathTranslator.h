#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Raised when a path would lead outside the server's folders or cannot be mapped at all.
// what() reads "<reason>: <path>".
class EPathRefused : public std::runtime_error {
 public:
  EPathRefused(std::string path, std::string reason)
      : std::runtime_error(reason + ": " + path),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  const std::string& Path() const { return path_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The Linux folders that stand in for the Windows ones. Every folder is absolute, without a
// trailing "/". The four folders are also the roots: nothing outside them is reachable.
struct PathRoots {
  // %PROGRAMFILES%, %PROGRAMFILESCOMMON%, "X:\Program Files[ (x86)][\Common Files]"; and
  // the base of relative paths (the Windows server ran in its program folder).
  std::string programFolder;
  // %ALLUSERSPROFILE%, and - a service has no user profile of its own - %APPDATA%,
  // %LOCALAPPDATA%, %USERPROFILE%, %DOCUMENTS%; "X:\ProgramData",
  // "X:\Documents and Settings\All Users\Application Data", "X:\Users\All Users".
  std::string commonAppData;
  // %WINDIR%, %SYSTEMROOT%, "X:\Windows", "X:\WINNT".
  std::string windowsFolder;
  // Any other drive path "X:\rest" becomes drivesFolder + "/X/rest" (letter upper-cased).
  std::string drivesFolder;
  // When set, what may be reached below commonAppData is only this folder (below it):
  // the common data folder of the machine holds other programs' data too.
  std::string commonAppDataConfine;
};

// Maps the paths that arrive from consoles, the database or an ini written on Windows to
// paths below the roots, and refuses (EPathRefused) what would leave them. Accepted forms:
//  - Linux absolute paths below a root;
//  - Windows paths: "\" separators, drive letters ("C:\..." and "C:..."), a leading single
//    "\" (the root of drive C), the macros listed in PathRoots (any letter case);
//  - relative paths, taken below a base folder (the program folder unless given).
// Refused: empty text, NUL characters, network paths ("\\host\share"), any ".." component,
// anything outside the roots, symbolic links (also dangling ones) that lead out of them.
//
// Windows paths are case-insensitive, so matching is too: a root is recognised whatever the
// letter case of its spelling in the path, and below it each component that does not exist
// as spelled takes the spelling of an entry of the folder that differs only in the case of
// ASCII letters. Components that do not exist keep their spelling.
//
// The result is absolute and free of symbolic links as far as it exists (so that it can
// be shown and compared), e.g. "C:\ProgramData\Torvanelle\x.txt" gives
// commonAppData + "/Torvanelle/x.txt". Between the check and the use a folder below a root
// could still be replaced by a link; the roots are the server's own folders, which only
// the server writes.
//
// Constant after construction; safe to use from any thread.
class PathTranslator {
 public:
  explicit PathTranslator(PathRoots roots);

  const PathRoots& Roots() const { return roots_; }

  // Only the macros replaced, at any place and in any case; the rest of the text is kept.
  std::string ExpandMacros(std::string_view text) const;

  std::string Translate(std::string_view path) const;
  // Relative paths are taken below relativeBase (which must itself lie below a root).
  std::string Translate(std::string_view path, std::string_view relativeBase) const;

 private:
  std::string MapToAbsolute(std::string_view original, std::string_view relativeBase) const;
  std::string Confine(const std::string& original, const std::string& absolute) const;
  std::vector<std::string> RealRoots() const;

  PathRoots roots_;
};

// Reduces a file name that a peer sent to its last component: what follows the last "/",
// "\" or ":". Empty when nothing usable is left (an empty name, ".", "..", a NUL byte), so
// that the caller refuses it.
std::string PeerFileName(std::string_view name);

}  // namespace qw
