// What the backup tasks do with their old archives.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "scheduler/ScheduledTaskKinds.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

// Only with DeleteOldFile, and by the program's clock: an archive FileAgeDays old goes, a
// younger one stays.
TEST(ScheduledBackupTest, DeletesOldArchivesOnlyWhenAsked) {
  test::ScopedDataFolder data;
  test::TempDir folder;
  const std::string old = folder / "User_Archive_2026_02_03_02_30_00.Zip";
  const std::string young = folder / "User_Archive_2026_02_04_02_30_00.Zip";
  test::WriteFile(old, "zip");
  test::WriteFile(young, "zip");
  test::VirtualClock clock(EncodeDate(2026, 3, 5) + EncodeTime(2, 30, 0, 0));
  TScheduledBackup task;
  task.FileAgeDays = 30;
  task.DeleteOldFile = false;
  task.DeleteOldBackups(folder.Path());
  EXPECT_TRUE(fs::exists(old));
  task.DeleteOldFile = true;
  task.DeleteOldBackups(folder.Path());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
}

}  // namespace
}  // namespace qw
