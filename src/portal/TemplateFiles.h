#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// The page templates of one web folder: reads a page (by its name as given, else in lower
// case), expands its "%INCLUDE:name%" markers with files of the same folder, nested at
// most kMaxIncludeDepth deep (a marker without its closing "%" leaves the rest of the text
// as it is), and keeps the expanded text of a page whose files were all found.
//
// A kept page is checked against its files (each file's identity, size and times, and
// that a name tried and not found is still missing) when it is used and its last check is
// older than the check interval, so a page the shop edits while the server runs is read
// again on its first request after that interval. Pages with a missing include are never
// kept: they are read, and their fault logged, on every request.
//
// Threads: any; one lock guards the kept pages.
class TTemplateFiles {
 public:
  static constexpr int kMaxIncludeDepth = 8;
  static constexpr size_t kMaxKeptPages = 64;

  using Clock = std::chrono::steady_clock;

  // checkInterval zero: a kept page is checked on every use.
  explicit TTemplateFiles(std::string folder, Clock::duration checkInterval = {});
  TTemplateFiles(const TTemplateFiles&) = delete;
  TTemplateFiles& operator=(const TTemplateFiles&) = delete;

  const std::string& Folder() const { return folder_; }
  // The page's expanded text; nothing when the page itself cannot be read.
  std::optional<std::string> Page(const std::string& fileName);
  // Includes expanded in a text of this folder (nothing kept).
  std::string Expand(std::string_view text);

 private:
  // What a file looked like before it was read; Exists false for a name not found.
  struct TStamp {
    std::string Path;
    bool Exists = false;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    int64_t ChangedNs = 0;
    static TStamp Of(std::string path);
    bool operator==(const TStamp&) const = default;
  };
  struct TRead {
    std::vector<TStamp> Sources;
    bool Complete = true;  // every include was found
  };
  struct TKept {
    std::string Text;
    std::vector<TStamp> Sources;
    Clock::time_point Checked;
  };

  std::optional<std::string> ReadFile(const std::string& fileName, TRead& read) const;
  std::string Expand(std::string_view text, int depth, TRead& read) const;
  static bool Unchanged(const std::vector<TStamp>& sources);

  std::string folder_;
  Clock::duration checkInterval_;
  std::mutex lock_;
  std::map<std::string, TKept, std::less<>> kept_;
};

}  // namespace qw
