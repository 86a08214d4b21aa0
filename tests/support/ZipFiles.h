#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"

namespace qw::test {

// What the archive tests look at: folders, modes, and archives through unzip (Info-ZIP),
// the tool a shop restores with.

// The names of a folder (empty when it does not exist).
inline std::vector<std::string> FolderContent(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The entry names of an archive, in their order, as unzip reads them.
inline std::vector<std::string> UnzipList(const std::string& archive) {
  ProcessResult r = RunProcess({"unzip", "-Z1", archive});
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output << r.error;
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = r.output.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(r.output.substr(start, nl - start));
  return names;
}

// Unzips an archive into folder (a restore is an unzip).
inline void Unzip(const std::string& archive, const std::string& folder) {
  ProcessResult r = RunProcess({"unzip", "-q", archive, "-d", folder});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output << r.error;
}

}  // namespace qw::test
