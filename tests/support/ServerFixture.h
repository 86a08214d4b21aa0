#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw::test {

// A temporary common data folder for the real server, with what the tests read back.
class ServerFixture : public ::testing::Test {
 protected:
  std::string DataFolder() const { return root_.Path() + "/Torvanelle/Torvanelle Quaywise"; }
  std::string Data(const std::string& name) const { return DataFolder() + "/" + name; }
  std::string Log() const { return ReadFile(Data("ServerErrors.txt")); }
  std::string Output() const { return ReadFile(root_ / "output.txt"); }
  std::map<std::string, std::string> Env() const {
    return {{"QUAYWISE_APPDATA", root_.Path()}, {"QUAYWISE_SYSTEMD_DIR", root_.Path()}};
  }

  // The shipped texts in the data folder, as an install leaves them.
  void CopyShippedTexts() {
    namespace fs = std::filesystem;
    fs::create_directories(DataFolder());
    for (const char* name : {"language.txt", "userlanguage.txt"})
      fs::copy_file(fs::path(SourceDir()) / "data" / name, Data(name),
                    fs::copy_options::overwrite_existing);
  }
  // Everything an install leaves: the texts and the "Data Files" folder.
  void PrepareInstalledDataFolder() {
    CopyShippedTexts();
    std::filesystem::create_directories(Data("Data Files"));
  }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args = {}) {
    return std::make_unique<ServerProcess>(std::move(args), Env(), root_ / "output.txt");
  }
  // Runs the server until it ends by itself; its exit code (-1000 when it did not end).
  int RunToEnd(std::vector<std::string> args, std::map<std::string, std::string> env) {
    ServerProcess server(std::move(args), std::move(env), root_ / "output.txt");
    auto status = server.WaitForExit(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "the server did not end";
    return status ? ServerProcess::ExitCode(*status) : -1000;
  }
  int RunToEnd(std::vector<std::string> args) { return RunToEnd(std::move(args), Env()); }

  TempDir root_;
};

}  // namespace qw::test
