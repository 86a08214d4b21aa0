// The backup folders that the backup tasks write into.
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "scheduler/ScheduleTasksEngine.h"
#include "support/DataFolder.h"
#include "support/ShopEnvironment.h"
#include "support/TempDir.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

class BackupFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(std::make_unique<TServerConfig>(
        test::ShopEnvironment(data_.DataFolder(), data_.DataFolder())));
    ServerConfig->DB.DBType = 2;
  }
  void TearDown() override { ServerConfig.Reset(); }

  test::ScopedDataFolder data_;
};

TEST_F(BackupFoldersTest, MissingFoldersAreCreated) {
  const std::string root = data_.Root() + "/Torvanelle/backup";
  ServerConfig->DB.BackupFolder = root;
  fs::create_directories(root + "/Partial");  // one exists already
  TScheduleTasksEngine::EnsureBackupFolders();
  TScheduleTasksEngine::EnsureBackupFolders();  // nothing left to do
  for (const char* folder : {"/Complete/MySQL", "/Partial/MySQL", "/Images/MySQL"})
    EXPECT_TRUE(fs::is_directory(root + folder)) << folder;
}

TEST_F(BackupFoldersTest, AFolderThatCannotBeMadeIsLoggedAndRaised) {
  test::WriteFile(data_.Root() + "/Torvanelle/blocked", "a file");
  ServerConfig->DB.BackupFolder = data_.Root() + "/Torvanelle/blocked/backup";
  EXPECT_THROW(TScheduleTasksEngine::EnsureBackupFolders(), std::system_error);
  const std::string log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_NE(log.find("\"" + Translate(217) + "\",\"0\""), std::string::npos) << log;
}

}  // namespace
}  // namespace qw
