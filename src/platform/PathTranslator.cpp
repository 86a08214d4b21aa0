#include "platform/PathTranslator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/AsciiText.h"

namespace qw {

namespace {

using ascii::Trim;
constexpr auto AsciiUpper = ascii::ToUpper;
constexpr auto SameTextAscii = ascii::EqualsIgnoreCase;

std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
  return out;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') return folder + "/" + std::string(name);
  return folder + std::string(name);
}

std::string Normalized(const std::string& folder) {
  std::string out = "/";
  for (const auto& c : SplitComponents(folder)) out = JoinPath(out, c);
  return out;
}

std::string RealPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// The entry of folder whose name equals name but for the case of ASCII letters; the
// smallest such name when there are several, so that the choice does not depend on the
// order of the directory. Empty when there is none.
std::string FindIgnoringCase(const std::string& folder, const std::string& name) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return {};
  std::string best;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view entry = e->d_name;
    if (SameTextAscii(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  return best;
}

struct MacroFolder {
  const char* macro;
  std::string PathRoots::*folder;
};

// The order in which the macros were always replaced.
const MacroFolder kMacros[] = {
    {"%PROGRAMFILES%", &PathRoots::programFolder},
    {"%PROGRAMFILESCOMMON%", &PathRoots::programFolder},
    {"%WINDIR%", &PathRoots::windowsFolder},
    {"%SYSTEMROOT%", &PathRoots::windowsFolder},
    {"%APPDATA%", &PathRoots::commonAppData},
    {"%LOCALAPPDATA%", &PathRoots::commonAppData},
    {"%USERPROFILE%", &PathRoots::commonAppData},
    {"%DOCUMENTS%", &PathRoots::commonAppData},
    {"%ALLUSERSPROFILE%", &PathRoots::commonAppData},
};

struct WindowsFolder {
  const char* below;  // below the drive root, with "/" separators
  std::string PathRoots::*folder;
};

// Longer prefixes first.
const WindowsFolder kWindowsFolders[] = {
    {"Program Files (x86)/Common Files", &PathRoots::programFolder},
    {"Program Files/Common Files", &PathRoots::programFolder},
    {"Program Files (x86)", &PathRoots::programFolder},
    {"Program Files", &PathRoots::programFolder},
    {"Documents and Settings/All Users/Application Data", &PathRoots::commonAppData},
    {"Users/All Users", &PathRoots::commonAppData},
    {"ProgramData", &PathRoots::commonAppData},
    {"Windows", &PathRoots::windowsFolder},
    {"WINNT", &PathRoots::windowsFolder},
};

// Number of leading components of path that match prefix ignoring case; 0 when not all do.
size_t MatchPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.empty() || path.size() < prefix.size()) return 0;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!SameTextAscii(path[i], prefix[i])) return 0;
  return prefix.size();
}

std::string Append(std::string folder, const std::vector<std::string>& comps, size_t from) {
  for (size_t i = from; i < comps.size(); ++i) folder = JoinPath(folder, comps[i]);
  return folder;
}

}  // namespace

PathTranslator::PathTranslator(PathRoots roots) : roots_(std::move(roots)) {
  for (std::string* f : {&roots_.programFolder, &roots_.commonAppData, &roots_.windowsFolder,
                         &roots_.drivesFolder}) {
    if (f->empty() || (*f)[0] != '/') throw std::invalid_argument("path root not absolute: " + *f);
    *f = Normalized(*f);
  }
}

std::string PathTranslator::ExpandMacros(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '%') {
      for (const auto& m : kMacros) {
        size_t n = std::strlen(m.macro);
        if (SameTextAscii(text.substr(i, n), m.macro)) {
          out += roots_.*m.folder;
          i += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string PathTranslator::Translate(std::string_view path) const {
  return Translate(path, roots_.programFolder);
}

std::string PathTranslator::Translate(std::string_view path, std::string_view relativeBase) const {
  std::string original(path);
  return Confine(original, MapToAbsolute(original, relativeBase));
}

std::string PathTranslator::MapToAbsolute(std::string_view original,
                                          std::string_view relativeBase) const {
  std::string_view trimmed = Trim(original);
  std::string refused(original);
  if (trimmed.empty()) throw EPathRefused(refused, "empty path");
  if (trimmed.find('\0') != std::string_view::npos) throw EPathRefused(refused, "NUL in path");

  std::string t(trimmed);
  for (char& c : t)
    if (c == '\\') c = '/';
  if (t.size() >= 2 && t[0] == '/' && t[1] == '/') throw EPathRefused(refused, "network path");
  const bool driveRootRelative = trimmed[0] == '\\';
  t = ExpandMacros(t);

  auto onDrive = [&](char letter, std::string_view rest) {
    std::vector<std::string> comps = SplitComponents(rest);
    for (const auto& w : kWindowsFolders) {
      if (size_t n = MatchPrefix(comps, SplitComponents(w.below)))
        return Append(roots_.*w.folder, comps, n);
    }
    return Append(JoinPath(roots_.drivesFolder, std::string(1, AsciiUpper(letter))), comps, 0);
  };

  const bool hasDrive =
      t.size() >= 2 && t[1] == ':' && AsciiUpper(t[0]) >= 'A' && AsciiUpper(t[0]) <= 'Z';
  if (hasDrive) return onDrive(t[0], std::string_view(t).substr(2));
  if (driveRootRelative) return onDrive('C', t);
  if (t[0] == '/') return t;
  if (relativeBase.empty() || relativeBase[0] != '/')
    throw EPathRefused(refused, "relative path without a base folder");
  return JoinPath(std::string(relativeBase), t);
}

std::vector<std::string> PathTranslator::RealRoots() const {
  std::vector<std::string> out;
  const std::string& common =
      roots_.commonAppDataConfine.empty() ? roots_.commonAppData : roots_.commonAppDataConfine;
  for (const std::string* f :
       {&roots_.programFolder, &common, &roots_.windowsFolder, &roots_.drivesFolder}) {
    std::string real = RealPathOf(*f);
    out.push_back(real.empty() ? *f : real);
  }
  return out;
}

std::string PathTranslator::Confine(const std::string& original,
                                    const std::string& absolute) const {
  std::vector<std::string> comps = SplitComponents(absolute);
  for (const auto& c : comps)
    if (c == "..") throw EPathRefused(original, "parent folder reference");

  const std::string* root = nullptr;
  size_t rootComps = 0;
  for (const std::string* f : {&roots_.programFolder, &roots_.commonAppData, &roots_.windowsFolder,
                               &roots_.drivesFolder}) {
    size_t n = MatchPrefix(comps, SplitComponents(*f));
    if (n > rootComps) {
      root = f;
      rootComps = n;
    }
  }
  if (!root) throw EPathRefused(original, "outside the server's folders");

  const std::vector<std::string> realRoots = RealRoots();
  auto inside = [&](const std::string& p) {
    for (const auto& r : realRoots)
      if (IsBelow(p, r)) return true;
    return false;
  };

  std::string current = RealPathOf(*root);
  bool exists = !current.empty();
  if (!exists) current = *root;
  for (size_t i = rootComps; i < comps.size(); ++i) {
    if (!exists) {
      current = JoinPath(current, comps[i]);
      continue;
    }
    std::string next = JoinPath(current, comps[i]);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      std::string other = errno == ENOENT ? FindIgnoringCase(current, comps[i]) : std::string();
      if (other.empty()) {
        exists = false;
        current = std::move(next);
        continue;
      }
      next = JoinPath(current, other);
      if (::lstat(next.c_str(), &st) != 0) {
        exists = false;
        current = std::move(next);
        continue;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target = RealPathOf(next);
      if (target.empty()) throw EPathRefused(original, "symbolic link that leads nowhere");
      if (!inside(target))
        throw EPathRefused(original, "symbolic link out of the server's folders");
      next = std::move(target);
    }
    current = std::move(next);
  }
  if (!inside(current)) throw EPathRefused(original, "outside the server's folders");
  return current;
}

std::string PeerFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\:");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos)
    return {};
  return std::string(last);
}

}  // namespace qw
