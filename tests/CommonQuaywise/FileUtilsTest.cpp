#include "CommonQuaywise/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "CommonQuaywise/DosDateTime.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MatchesFileMask, WindowsWildcardsWithoutCase) {
  struct Case {
    std::string name, mask;
    bool match;
  } cases[] = {
      {"Backup_2024.ZIP", "*.zip", true},
      {"a.zip.bak", "*.zip", false},
      {"noext", "*.*", true},
      {"a.b", "?.?", true},
      {"ab.b", "?.?", false},
      {"User_Archive_1.Zip", "user_*_?.zip", true},
      {"x", "", false},
      {"", "*", true},
      {"abcabd", "*abd", true},
      {"abc", "a*c*", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " / " << c.mask;
}

TEST(FileUtils, ListsAndDeletesByMask) {
  test::TempDir t;
  test::PutFile(t, "A.ZIP");
  test::PutFile(t, "b.zip");
  test::PutFile(t, "c.txt");
  test::PutFolder(t, "d.zip");
  std::vector<std::string> names = {"kept"};
  ListFilesByMask(t / "*.zip", names);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"A.ZIP", "b.zip", "d.zip", "kept"}));

  names.clear();
  ListFilesByMask(t / "*", names);
  EXPECT_EQ(Sorted(names),
            (std::vector<std::string>{".", "..", "A.ZIP", "b.zip", "c.txt", "d.zip"}));
  names.clear();
  ListFilesByMask(t / "missing/*", names);
  EXPECT_TRUE(names.empty());

  DeleteFilesByMask(t / "*.ZIP");
  names.clear();
  ListFilesByMask(t / "*", names);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{".", "..", "c.txt", "d.zip"}));
}

TEST(FileUtils, ListsSubfoldersButNotLinks) {
  test::TempDir t;
  test::PutFolder(t, "one");
  test::PutFolder(t, "two/inner");
  test::PutFile(t, "file");
  ::symlink((t / "one").c_str(), (t / "link").c_str());
  std::vector<std::string> names;
  ListSubfolders(t.Path(), names);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"one", "two"}));
}

TEST(DeleteFolderTree, DeletesTheTreeAndNothingOutsideIt) {
  test::TempDir t;
  const std::string outsideFile = test::PutFile(t, "outside/keep.txt", "keep");
  test::PutFile(t, "outside/dir/keep2.txt");
  const std::string tree = test::PutFolder(t, "tree");
  test::PutFile(t, "tree/a.txt");
  test::PutFile(t, "tree/sub/deeper/b.txt");
  test::PutFile(t, "tree/readonly/c.txt");
  ::symlink(outsideFile.c_str(), (tree + "/file-link").c_str());
  ::symlink((t / "outside/dir").c_str(), (tree + "/sub/dir-link").c_str());
  ::chmod((tree + "/readonly").c_str(), 0500);
  ::chmod((tree + "/readonly/c.txt").c_str(), 0400);

  DeleteFolderTree(tree + "/");
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outsideFile));
  EXPECT_TRUE(fs::exists(t / "outside/dir/keep2.txt"));
}

TEST(DeleteFolderTree, RefusesRootsLinksAndEmptyPaths) {
  test::TempDir t;
  const std::string outsideFile = test::PutFile(t, "outside/keep.txt");
  ::symlink((t / "outside").c_str(), (t / "link").c_str());
  for (std::string refused :
       {std::string(""), std::string("  "), std::string("/"), std::string("//"), t / "link",
        t / "link/", t / "outside/.", t / "outside/.."})
    EXPECT_THROW(DeleteFolderTree(refused), EFolderTreeRefused) << refused;
  EXPECT_TRUE(fs::exists(outsideFile));
  EXPECT_THROW(DeleteFolderTree(t / "missing"), std::system_error);
  EXPECT_THROW(DeleteFolderTree(outsideFile), std::system_error);
  EXPECT_TRUE(fs::exists(outsideFile));
}

TEST(DeleteFolderTree, RefusesAMountPoint) {
  struct stat root {
  }, proc{};
  if (::stat("/", &root) != 0 || ::stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
    GTEST_SKIP() << "/proc is no mount point here";
  EXPECT_THROW(DeleteFolderTree("/proc"), EFolderTreeRefused);
}

TEST(FileUtils, FileNamesSizesAndRenames) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/a/b/report.final.pdf", "report.final"},
      {"C:\\Docs\\letter.doc", "letter"},
      {"noext", "noext"},
      {"/a/b/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFileNameNoExt(c.path), c.name) << c.path;

  test::TempDir t;
  const std::string big = t / "big.bin";
  {
    UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::ftruncate(fd.Get(), 5LL * 1024 * 1024 * 1024), 0);  // sparse
  }
  EXPECT_EQ(FileSizeOf(big), 5LL * 1024 * 1024 * 1024);
  EXPECT_EQ(FileSizeOf(t / "missing"), 0);
  EXPECT_EQ(FileSizeOf(t.Path()), 0);

  EXPECT_TRUE(ShellRenameFile(big, t / "renamed.bin"));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(FileSizeOf(t / "renamed.bin"), 5LL * 1024 * 1024 * 1024);
  test::PutFolder(t, "folder");
  EXPECT_FALSE(ShellRenameFile(t / "folder", t / "folder2"));
  EXPECT_FALSE(ShellRenameFile(t / "missing", t / "x"));
}

TEST(SetFileDosDateTime, SetsTheLocalTimeOfTheFile) {
  test::TempDir t;
  const std::string file = test::PutFile(t, "f.txt");
  // 2024-03-15 10:20:30
  const uint32_t dos = (44u << 25) | (3u << 21) | (15u << 16) | (10u << 11) | (20u << 5) | 15u;
  ASSERT_EQ(SetFileDosDateTime(file, dos), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, LocalDateTimeToUnix(EncodeDateTime({2024, 3, 15, 10, 20, 30, 0})));
  EXPECT_EQ(FileAge(file), dos);

  EXPECT_EQ(SetFileDosDateTime(file, (44u << 25) | (13u << 21) | (1u << 16)), EINVAL);
  EXPECT_EQ(SetFileDosDateTime(t / "missing", dos), ENOENT);
  EXPECT_EQ(FileAge(t / "missing"), -1);
}

TEST(DosDateTime, RoundTripsAndRefusesImpossibleValues) {
  const TDateTime value = EncodeDateTime({2107, 12, 31, 23, 59, 58, 0});
  EXPECT_EQ(DosDateTimeToDateTime(DateTimeToDosDateTime(value)), value);
  EXPECT_EQ(DateTimeToDosDateTime(EncodeDateTime({1979, 12, 31, 0, 0, 0, 0})), 0u);
  EXPECT_EQ(DateTimeToDosDateTime(EncodeDateTime({1980, 1, 1, 0, 0, 3, 0})),
            (1u << 21) | (1u << 16) | 1u);
  EXPECT_FALSE(DosDateTimeToDateTime((44u << 25) | (2u << 21) | (30u << 16)));  // 30 February
  EXPECT_FALSE(DosDateTimeToDateTime((44u << 25) | (1u << 21) | (1u << 16) | (24u << 11)));
}

TEST(WriteBlock, WritesAllOrReportsAFullDisk) {
  test::TempDir t;
  const std::string data(100000, 'q');
  {
    UniqueFd fd(::open((t / "out").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_TRUE(WriteBlock(fd.Get(), data.data(), data.size()));
  }
  EXPECT_EQ(FileSizeOf(t / "out"), 100000);
  UniqueFd full(::open("/dev/full", O_WRONLY));
  if (full.Valid()) {
    EXPECT_FALSE(WriteBlock(full.Get(), data.data(), 10));
  }
  EXPECT_THROW(WriteBlock(-1, data.data(), 10), std::system_error);
}

}  // namespace
}  // namespace qw
