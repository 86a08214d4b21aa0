// The real binary: the configuration at process entry and the data-folder start step.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConfigurationTest : public test::ServerFixture {
 protected:
  ConfigurationTest() { CopyShippedTexts(); }
  using ServerFixture::Data;
  std::string Data() const { return DataFolder(); }
  int Run(std::vector<std::string> args) { return RunToEnd(std::move(args)); }
};

TEST_F(ConfigurationTest, WithoutIniFilesTheServerStartsOnDefaultsAndWritesNoSettings) {
  fs::create_directories(Data("Data Files"));
  // No database module with a parameter: the start ends after the data folders.
  EXPECT_EQ(Run({"--verbose"}), 1) << Output();
  EXPECT_EQ(Log().find("Error creating data folders"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Failed to start engines."), std::string::npos) << Log();
  for (const char* folder :
       {"Torvanelle Quaywise Access DB", "Data Files/Images", "Data Files/Images/Documents",
        "Data Files/Images/Products and categories", "Data Files/UserFiles"})
    EXPECT_TRUE(fs::is_directory(Data(folder))) << folder;
  EXPECT_FALSE(fs::exists(Data("QuaywiseServer.ini")));
  EXPECT_FALSE(fs::exists(Data("CaptivePortal.ini")));
}

TEST_F(ConfigurationTest, WithoutTheDataFilesFolderTheStartEnds) {
  EXPECT_EQ(Run({"--verbose"}), 1) << Output();
  EXPECT_NE(Log().find("\"Error creating data folders\",\"0\""), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(Data("Data Files")));
  EXPECT_FALSE(fs::exists(Data("QuaywiseServer.ini")));
}

TEST_F(ConfigurationTest, AnUnusableDatabaseFolderIsResetAndSaved) {
  fs::create_directories(Data("Data Files"));
  test::WriteFile(Data("QuaywiseServer.ini"),
                  "[DB]\r\nAccessDataPathname=\\\\fileserver\\share\\DB\r\n");
  EXPECT_EQ(Run({"--verbose"}), 1) << Output();
  EXPECT_EQ(test::ReadFile(Data("QuaywiseServer.ini"))
                .find("AccessDataPathname=" + Data("Torvanelle Quaywise Access DB") + "\r\n"),
            std::string("[DB]\r\n").size())
      << test::ReadFile(Data("QuaywiseServer.ini"));
}

TEST_F(ConfigurationTest, InstallRecordsTheAccountThatRunsIt) {
  EXPECT_EQ(Run({"-install"}), 0) << Output();
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string ini = test::ReadFile(Data("QuaywiseServer.ini"));
  EXPECT_NE(ini.find("\r\nWindowsUserAccount=" + std::string(pw->pw_name) + "\r\n"),
            std::string::npos)
      << ini;
  struct stat st {};
  ASSERT_EQ(::stat(Data("QuaywiseServer.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(Data("CaptivePortal.ini")));
  EXPECT_EQ(Run({"-uninstall"}), 0) << Output();
}

}  // namespace
}  // namespace qw
