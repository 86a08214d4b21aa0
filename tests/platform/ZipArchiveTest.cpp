#include "platform/ZipArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "platform/Random.h"
#include "support/ScopedTmpfs.h"
#include "support/TempDir.h"
#include "support/ZipFiles.h"

namespace qw {
namespace {

using test::FolderContent;
using test::ModeOf;
using test::PutFile;
using test::ReadFile;
using test::TempDir;
using test::UnzipList;

std::string RandomData(size_t size) {
  std::string data(size, '\0');
  RandomBytes(data.data(), data.size());
  return data;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FindExecutable("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/deps.sh)";
  }
  TempDir files_;
  TempDir out_;
};

// Entries keep their order and folders; unzip restores the bytes, readable by the owner
// only; the archive itself is 0600 and nothing else is left in its folder.
TEST_F(ZipArchiveTest, WritesEntriesInOrderAndRestoresThemPrivately) {
  std::string big = RandomData(300000);  // incompressible, larger than libzip's buffers
  std::string a = PutFile(files_, "a.db", big);
  std::string b = PutFile(files_, "x/b.jpg", "image");
  std::string archive = out_ / "User_Archive_2026_01_01_10_00_00.Zip";
  TZipWriter zip(archive);
  zip.AddFile("Data Files/Images/b.jpg", b);
  zip.AddFile("Torvanelle Quaywise Access DB/a.db", a);
  TZipResult r = zip.Write();
  ASSERT_TRUE(r.Written()) << r.error;
  EXPECT_EQ(ModeOf(archive), 0600u);
  EXPECT_EQ(FolderContent(out_.Path()),
            std::vector<std::string>{"User_Archive_2026_01_01_10_00_00.Zip"});
  EXPECT_EQ(UnzipList(archive), (std::vector<std::string>{"Data Files/Images/b.jpg",
                                                          "Torvanelle Quaywise Access DB/a.db"}));

  TempDir restored;
  test::Unzip(archive, restored.Path());
  std::string db = restored / "Torvanelle Quaywise Access DB/a.db";
  EXPECT_EQ(ReadFile(db), big);
  EXPECT_EQ(ReadFile(restored / "Data Files/Images/b.jpg"), "image");
  EXPECT_EQ(ModeOf(db), 0600u);
}

// Nothing to archive is no archive, and no error.
TEST_F(ZipArchiveTest, NoEntryWritesNothing) {
  TZipWriter zip(out_ / "empty.zip");
  TZipResult r = zip.Write();
  EXPECT_EQ(r.status, TZipResult::Status::Empty);
  EXPECT_TRUE(FolderContent(out_.Path()).empty());
}

// A file that cannot be read fails the archive; one already at the name stays as it was.
TEST_F(ZipArchiveTest, AFailureLeavesTheFormerArchiveAndNoPart) {
  std::string archive = out_ / "a.zip";
  TZipWriter first(archive);
  first.AddFile("one.txt", PutFile(files_, "one.txt", "first"));
  ASSERT_TRUE(first.Write().Written());
  std::string before = ReadFile(archive);

  TZipWriter second(archive);
  second.AddFile("one.txt", PutFile(files_, "one.txt", "second"));
  second.AddFile("gone.txt", files_ / "gone.txt");
  TZipResult r = second.Write();
  EXPECT_EQ(r.status, TZipResult::Status::Failed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(ReadFile(archive), before);
  EXPECT_EQ(FolderContent(out_.Path()), std::vector<std::string>{"a.zip"});
}

TEST_F(ZipArchiveTest, RefusesEntryNamesOutsideTheArchive) {
  TZipWriter zip(out_ / "a.zip");
  for (const char* bad : {"", "/etc/passwd", "a/../b", "../b", "a//b", "./a", "a/", "a/."})
    EXPECT_THROW(zip.AddFile(bad, files_ / "x"), std::invalid_argument) << bad;
  EXPECT_TRUE(zip.EntryNames().empty());
}

// A full disk and a folder that cannot be written (even by root) leave nothing: the
// reason names the system's error.
TEST_F(ZipArchiveTest, FullOrReadOnlyDiskLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  std::string data = PutFile(files_, "data.bin", RandomData(512 * 1024));
  struct Case {
    const char* name;
    bool readOnly;
    const char* reason;
  };
  for (const Case& c : {Case{"full", false, "No space left on device"},
                        Case{"readonly", true, "Read-only file system"}}) {
    std::string folder = out_ / c.name;
    test::ScopedTmpfs disk(folder, "128k", c.readOnly);
    ASSERT_EQ(disk.Why(), "");
    TZipWriter zip(folder + "/a.zip");
    zip.AddFile("data.bin", data);
    TZipResult r = zip.Write();
    EXPECT_EQ(r.status, TZipResult::Status::Failed) << c.name;
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
    EXPECT_TRUE(FolderContent(folder).empty()) << c.name;
  }
}

}  // namespace
}  // namespace qw
