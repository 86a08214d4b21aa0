#include "portal/TemplateFiles.h"

#include <sys/stat.h>

#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

constexpr std::string_view kIncludeMarker = "%INCLUDE:";

// A file name of the web folder itself: no folder part, nothing hidden.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

TTemplateFiles::TStamp TTemplateFiles::TStamp::Of(std::string path) {
  TStamp s;
  struct stat st {};
  s.Exists = ::stat(path.c_str(), &st) == 0;
  s.Path = std::move(path);
  if (s.Exists) {
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = st.st_size;
    s.ModifiedNs = Nanoseconds(st.st_mtim);
    s.ChangedNs = Nanoseconds(st.st_ctim);
  }
  return s;
}

TTemplateFiles::TTemplateFiles(std::string folder, Clock::duration checkInterval)
    : folder_(std::move(folder)), checkInterval_(checkInterval) {}

bool TTemplateFiles::Unchanged(const std::vector<TStamp>& sources) {
  for (const TStamp& s : sources)
    if (!(TStamp::Of(s.Path) == s)) return false;
  return true;
}

std::optional<std::string> TTemplateFiles::Page(const std::string& fileName) {
  std::lock_guard lock(lock_);
  auto kept = kept_.find(fileName);
  Clock::time_point now = Clock::now();
  if (kept != kept_.end()) {
    TKept& page = kept->second;
    if (now - page.Checked < checkInterval_) return page.Text;
    if (Unchanged(page.Sources)) {
      page.Checked = now;
      return page.Text;
    }
    kept_.erase(kept);
  }
  if (!IsPlainFileName(fileName)) return std::nullopt;
  TRead read;
  std::optional<std::string> text = ReadFile(fileName, read);
  if (!text) return std::nullopt;
  std::string expanded = Expand(*text, 0, read);
  if (read.Complete && kept_.size() < kMaxKeptPages)
    kept_.emplace(fileName, TKept{expanded, std::move(read.Sources), now});
  return expanded;
}

std::string TTemplateFiles::Expand(std::string_view text) {
  TRead read;
  return Expand(text, 0, read);
}

// Stamped before it is read: a file that changes meanwhile is read again next time.
std::optional<std::string> TTemplateFiles::ReadFile(const std::string& fileName,
                                                    TRead& read) const {
  const std::string lower = ascii::LowerCase(fileName);
  for (const std::string* name : {&fileName, &lower}) {
    if (name == &lower && lower == fileName) break;
    read.Sources.push_back(TStamp::Of(folder_ + "/" + *name));
    if (!read.Sources.back().Exists) continue;
    if (std::optional<std::string> text = TryReadWholeFile(read.Sources.back().Path)) return text;
  }
  return std::nullopt;
}

std::string TTemplateFiles::Expand(std::string_view text, int depth, TRead& read) const {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t marker = ascii::FindIgnoreCase(text, kIncludeMarker, from);
    if (marker == std::string_view::npos) break;
    size_t close = text.find('%', marker + kIncludeMarker.size());
    if (close == std::string_view::npos) break;  // the rest stays unexpanded
    out.append(text.substr(from, marker - from));
    std::string name(
        text.substr(marker + kIncludeMarker.size(), close - marker - kIncludeMarker.size()));
    from = close + 1;
    if (depth >= kMaxIncludeDepth) {
      read.Complete = false;
      LogServerError("Includes nested too deep [LoadPageFile]" + name, kLogError);
      continue;
    }
    try {
      if (!IsPlainFileName(name)) throw std::invalid_argument("not a file of the web folder");
      std::optional<std::string> included = ReadFile(name, read);
      if (!included) throw std::runtime_error("cannot read " + name);
      out += Expand(*included, depth + 1, read);
    } catch (const std::exception& e) {
      read.Complete = false;
      LogServerError(
          std::string(" ") + typeid(e).name() + ":" + e.what() + "\r\n[LoadPageFile]" + name,
          kLogError);
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace qw
