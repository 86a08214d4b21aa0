#pragma once

#include <string>
#include <vector>

namespace qw {

// What writing an archive came to. Written: the archive is complete under its name.
// Empty: it would hold no entry, so nothing was written (not an error of the disk).
// Failed: nothing was written either; error says why, with the OS's reason
// ("Write error: No space left on device").
struct TZipResult {
  enum class Status { Written, Empty, Failed };
  Status status = Status::Failed;
  std::string error;
  bool Written() const { return status == Status::Written; }
};

// A zip archive made in one go over libzip: files are listed, then Write reads each of
// them and makes the archive.
//
// The archive is written under a temporary name beside its own (".<name>.XXXXXX", mode
// 0600 from its creation), synced, then renamed to its name, so that a reader never sees
// a part of one and a failure (a full disk, a folder that cannot be written, a file that
// cannot be read) leaves nothing behind at either name. An archive already at the name
// is replaced only by a complete one. Entries are deflated and carry Unix mode 0600, so
// that unzip restores the files readable by their owner only.
//
// Not thread-safe; one writer per archive. Write may take long (it reads and compresses
// every file): callers let go of their locks first.
class TZipWriter {
 public:
  explicit TZipWriter(std::string archivePath);

  // Adds sourcePath under entryName: a relative name with "/" between folders, neither
  // empty nor holding "." or ".." parts (raises std::invalid_argument). The file is read
  // when Write runs.
  void AddFile(const std::string& entryName, const std::string& sourcePath);

  const std::string& ArchivePath() const { return archivePath_; }
  // The entry names in the order they were added (the order in the archive).
  const std::vector<std::string>& EntryNames() const { return names_; }

  TZipResult Write();

 private:
  std::string archivePath_;
  std::vector<std::string> names_;
  std::vector<std::string> sources_;
};

}  // namespace qw
