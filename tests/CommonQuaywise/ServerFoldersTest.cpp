#include "CommonQuaywise/ServerFolders.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "platform/IniFile.h"
#include "platform/PathTranslator.h"
#include "support/DataFolder.h"
#include "support/ShopEnvironment.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class ServerFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(std::make_unique<TServerConfig>(
        test::ShopEnvironment(data_.DataFolder(), data_.Root() + "/Themes")));
  }
  void TearDown() override { ServerConfig.Reset(); }
  std::string DataFiles() const { return data_.DataFolder() + "/Data Files"; }

  test::ScopedDataFolder data_;
};

TEST_F(ServerFoldersTest, TheLayoutBelowTheDataFolder) {
  const std::string d = data_.DataFolder();
  EXPECT_EQ(GetDataFilesFolder(), d + "/Data Files");
  EXPECT_EQ(GetUserFilesFolder(), d + "/Data Files/UserFiles");
  EXPECT_EQ(GetImagesFolder(), d + "/Data Files/Images");
  EXPECT_EQ(GetDocumentImagesFolder(), d + "/Data Files/Images/Documents");
  EXPECT_EQ(GetProductImagesFolder(), d + "/Data Files/Images/Products and categories");
  EXPECT_EQ(GetScriptsFolder(), d + "/Scripts");
  EXPECT_EQ(GetAccessDataFolder(), d + "/Torvanelle Quaywise Access DB");
  EXPECT_EQ(GetThemesFolder(), GetWebServerFolder() + "/Themes");
  EXPECT_EQ(GetImagesRepositoryPath(true), "/ImagesRepository");
  ServerConfig->DB.BackupFolder = data_.Root() + "/Torvanelle/backup";
  ServerConfig->DB.DBType = 2;
  EXPECT_EQ(GetDBBackupFolder(true), data_.Root() + "/Torvanelle/backup/Complete/MySQL");
  EXPECT_EQ(GetDBBackupFolder(false), data_.Root() + "/Torvanelle/backup/Partial/MySQL");
  EXPECT_EQ(GetImagesBackupFolder(), data_.Root() + "/Torvanelle/backup/Images/MySQL");
  EXPECT_STREQ(DBKindName(7), "Unknown");
  // Folders written on Windows map below the server's roots; others are refused.
  ServerConfig->DB.AccessDataPathname = "C:\\ProgramData\\Torvanelle\\Access DB";
  EXPECT_EQ(GetAccessDataFolder(), data_.Root() + "/Torvanelle/Access DB");
  ServerConfig->DB.BackupFolder = "/etc";
  EXPECT_THROW(GetDBBackupFolder(true), EPathRefused);
}

TEST_F(ServerFoldersTest, TheStartStepCreatesTheDatabaseAndImageFolders) {
  fs::create_directories(DataFiles());
  ServerConfig->DB.AccessDataPathname = data_.Root() + "/Torvanelle/db/nested/Access";
  CreateServerDataFolders();
  for (const std::string& folder :
       {GetAccessDataFolder(), GetImagesFolder(), GetProductImagesFolder(),
        GetDocumentImagesFolder(), GetUserFilesFolder()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_FALSE(fs::exists(data_.File("QuaywiseServer.ini"))) << "nothing to save";
  CreateServerDataFolders();  // existing folders are fine
}

TEST_F(ServerFoldersTest, ADataFolderWithoutDataFilesFailsTheStep) {
  EXPECT_THROW(CreateServerDataFolders(), std::system_error);
  EXPECT_FALSE(fs::exists(GetImagesFolder()));
}

TEST_F(ServerFoldersTest, AnUnusableDatabaseFolderFallsBackToTheDefaultAndIsSaved) {
  fs::create_directories(DataFiles());
  test::WriteFile(data_.Root() + "/Torvanelle/blocker", "a file, not a folder");
  for (std::string bad :
       {data_.Root() + "/Torvanelle/blocker/Access", std::string("\\\\fileserver\\share\\DB"),
        std::string("/etc/quaywise-db"), data_.Root() + "/another program/DB",
        std::string("C:\\ProgramData\\..\\..\\x")}) {
    ServerConfig->DB.AccessDataPathname = bad;
    CreateServerDataFolders();
    const std::string fallback = data_.DataFolder() + "/Torvanelle Quaywise Access DB";
    EXPECT_EQ(ServerConfig->DB.AccessDataPathname, fallback) << bad;
    EXPECT_EQ(TIniFile(data_.File("QuaywiseServer.ini")).ReadString("DB", "AccessDataPathname", ""),
              fallback);
    EXPECT_FALSE(fs::exists(fallback)) << "the fallback folder is not created by this step";
    EXPECT_FALSE(fs::exists("/etc/quaywise-db"));
    EXPECT_FALSE(fs::exists(data_.Root() + "/another program"));
  }
}

}  // namespace
}  // namespace qw
