// The real binary: command line, install mode, failed start, data folder errors.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/Socket.h"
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
  EXPECT_TRUE(fs::exists(DataFolder() + "/Scripts/Mikrotik.txt"));
  // A later install adds what a Scripts folder lacks and keeps what the shop changed.
  test::WriteFile(DataFolder() + "/Scripts/Mikrotik.txt", "edited");
  fs::remove(DataFolder() + "/Scripts/MySQLQuaywise.sql");
  EXPECT_EQ(Run({"/install"}, Env()), 0) << Output();
  EXPECT_EQ(test::ReadFile(DataFolder() + "/Scripts/Mikrotik.txt"), "edited");
  EXPECT_TRUE(fs::exists(DataFolder() + "/Scripts/MySQLQuaywise.sql"));

  // Removing the service leaves the data folder as it is: nothing shipped is copied back,
  // no "Data Files" is made.
  fs::remove_all(DataFolder() + "/Data Files");
  fs::remove(DataFolder() + "/TermsOfUse.htm");
  fs::remove_all(DataFolder() + "/Scripts");
  EXPECT_EQ(Run({"-UNINSTALL"}, Env()), 0) << Output();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(DataFolder() + "/Data Files"));
  EXPECT_FALSE(fs::exists(DataFolder() + "/TermsOfUse.htm"));
  EXPECT_FALSE(fs::exists(DataFolder() + "/Scripts"));
}

// The service starts again after a failed start, and after the database server of this
// computer when the settings name one.
TEST_F(ServiceShellTest, TheUnitRestartsAFailedStartAndWaitsForALocalDatabase) {
  const std::string unit = root_ / "QuaywiseServerService.service";
  struct Case {
    std::string db;  // the [DB] section's lines
    bool local;
  };
  for (const Case& c : {Case{"", false}, Case{"DBType=2\r\nServerNameMySql=localhost\r\n", true},
                        Case{"DBType=2\r\nServerNameMySql=127.0.0.1\r\n", true},
                        Case{"DBType=2\r\nServerNameMySql=db.example.org\r\n", false},
                        Case{"DBType=0\r\nServerNameMySql=localhost\r\n", false}}) {
    SCOPED_TRACE(c.db);
    fs::create_directories(DataFolder());
    test::WriteFile(DataFolder() + "/QuaywiseServer.ini", "[DB]\r\n" + c.db);
    ASSERT_EQ(Run({"/install"}, Env()), 0) << Output();
    const std::string text = test::ReadFile(unit);
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestartSec="), std::string::npos) << text;
    const std::string after =
        c.local ? "network-online.target mariadb.service\n" : "network-online.target\n";
    EXPECT_NE(text.find("\nAfter=" + after), std::string::npos) << text;
    EXPECT_NE(text.find("\nWants=" + after), std::string::npos) << text;
  }
}

// The command port taken: the command server is made but cannot listen, the start ends and the
// process exits on its own, releasing what it made before its static objects go (under
// the sanitizers any use of a destroyed object or any leak would show in the output).
TEST_F(ServiceShellTest, APortInUseEndsTheStartAndTheProcessExitsCleanly) {
  PrepareInstalledDataFolder();
  std::optional<TTcpSocket> holder;
  try {
    holder.emplace(TTcpSocket::Listen("0.0.0.0", CommandPort(), 1));
  } catch (const std::system_error&) {
    GTEST_SKIP() << "the command port is taken by something else here";
  }

  EXPECT_EQ(Run({}, Env()), 1) << Output();
  EXPECT_NE(Log().find("\"Error opening 9393 TPC port !\",\"0\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"Failed to start engines.\",\"0\""), std::string::npos) << Log();
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(Output().find(report), std::string::npos) << Output();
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
