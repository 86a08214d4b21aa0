#include "portal/TemplateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/DataFolder.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class TemplateFilesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return test::PutFile(dir_, name, text);
  }
  // Writes the same number of bytes in place and gives the file another modification
  // time, as an editor that saves within the same second may leave it.
  void Rewrite(const std::string& name, const std::string& text, long seconds) {
    std::string path = Write(name, text);
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  test::ScopedDataFolder data_;  // the error log
  test::TempDir dir_;
  TTemplateFiles files_{dir_.Path()};
};

TEST_F(TemplateFilesTest, AKeptPageFollowsEveryEditOfItsFiles) {
  Write("head.htm", "<head>");
  Write("page.htm", "%INCLUDE:head.htm%body");
  EXPECT_EQ(files_.Page("page.htm"), "<head>body");
  EXPECT_EQ(files_.Page("page.htm"), "<head>body");  // kept
  // The page edited in place, to the same size.
  Rewrite("page.htm", "%INCLUDE:head.htm%BODY", 1000);
  EXPECT_EQ(files_.Page("page.htm"), "<head>BODY");
  // An include edited in place, to the same size.
  Rewrite("head.htm", "<HEAD>", 2000);
  EXPECT_EQ(files_.Page("page.htm"), "<HEAD>BODY");
  // An include replaced by another file, as editors save.
  std::string other = Write("new.htm", "<h2>");
  fs::rename(other, fs::path(dir_.Path()) / "head.htm");
  EXPECT_EQ(files_.Page("page.htm"), "<h2>BODY");
  // A page removed is no longer served from what was kept.
  fs::remove(fs::path(dir_.Path()) / "page.htm");
  EXPECT_EQ(files_.Page("page.htm"), std::nullopt);
}

TEST_F(TemplateFilesTest, AKeptPageIsCheckedAgainOnlyAfterTheInterval) {
  using namespace std::chrono_literals;
  TTemplateFiles files(dir_.Path(), 300ms);
  Write("page.htm", "old");
  EXPECT_EQ(files.Page("page.htm"), "old");
  Rewrite("page.htm", "new", 1000);
  EXPECT_EQ(files.Page("page.htm"), "old");  // within the interval: not looked at
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(files.Page("page.htm"), "new");
}

TEST_F(TemplateFilesTest, APageInItsOwnLetterCaseReplacesTheLowerCaseOne) {
  Write("login.htm", "lower");
  EXPECT_EQ(files_.Page("Login.htm"), "lower");
  Write("Login.htm", "named");
  EXPECT_EQ(files_.Page("Login.htm"), "named");
}

TEST_F(TemplateFilesTest, APageWithAMissingIncludeIsReadAndLoggedEachTime) {
  Write("page.htm", "[%INCLUDE:part.htm%]");
  EXPECT_EQ(files_.Page("page.htm"), "[]");
  EXPECT_EQ(files_.Page("page.htm"), "[]");
  std::string log = data_.Log();
  size_t first = log.find("[LoadPageFile]part.htm");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("[LoadPageFile]part.htm", first + 1), std::string::npos) << log;
  Write("part.htm", "part");
  EXPECT_EQ(files_.Page("page.htm"), "[part]");
}

TEST_F(TemplateFilesTest, OnlyPlainNamesOfTheFolderAreRead) {
  Write("secret.txt", "SECRET");
  fs::create_directories(fs::path(dir_.Path()) / "sub");
  TTemplateFiles sub(dir_.Path() + "/sub");
  EXPECT_EQ(sub.Page("../secret.txt"), std::nullopt);
  EXPECT_EQ(sub.Page(".hidden"), std::nullopt);
  EXPECT_EQ(sub.Page(""), std::nullopt);
}

}  // namespace
}  // namespace qw
