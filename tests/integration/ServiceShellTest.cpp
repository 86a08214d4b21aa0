// The real binary: command line, install mode, failed start, data folder errors.
#include <signal.h>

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

class ServiceShellTest : public test::ServerFixture {
 protected:
  int Run(std::vector<std::string> args, std::map<std::string, std::string> env) {
    return RunToEnd(std::move(args), std::move(env));
  }
};

TEST_F(ServiceShellTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  std::string unit = root_ / "QuaywiseServerService.service";
  EXPECT_EQ(Run({"/install"}, Env()), 0) << Output();
  std::string text = test::ReadFile(unit);
  EXPECT_NE(text.find("Description=Torvanelle Quaywise Server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Torvanelle Quaywise 4 service module"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + test::ServerBinary() + "\""), std::string::npos);
  EXPECT_NE(text.find("QUAYWISE_APPDATA=" + root_.Path()), std::string::npos);
  // Room for many more connections than the default 1024 descriptors.
  EXPECT_NE(text.find("\nLimitNOFILE=65536\n"), std::string::npos) << text;
  // The install step put the shipped texts into the data folder.
  EXPECT_TRUE(fs::exists(DataFolder() + "/language.txt"));
  EXPECT_TRUE(fs::is_directory(DataFolder() + "/Data Files"));

  EXPECT_EQ(Run({"-UNINSTALL"}, Env()), 0) << Output();
  EXPECT_FALSE(fs::exists(unit));
}

TEST_F(ServiceShellTest, AnyOtherParameterRunsWithoutDatabaseAndTheServiceStopsItself) {
  PrepareInstalledDataFolder();
  EXPECT_EQ(Run({"--verbose"}, Env()), 1) << Output();
  EXPECT_NE(Log().find("\"Failed to start engines.\",\"0\""), std::string::npos) << Log();
}

TEST_F(ServiceShellTest, ADataFolderThatCannotBeCreatedEndsTheProcess) {
  // A plain file where the common application data folder should be.
  test::WriteFile(root_ / "file", "x");
  auto env = Env();
  env["QUAYWISE_APPDATA"] = root_ / "file";
  EXPECT_EQ(Run({}, env), 2);
  EXPECT_NE(Output().find("cannot create the data folder"), std::string::npos) << Output();
}

}  // namespace
}  // namespace qw
