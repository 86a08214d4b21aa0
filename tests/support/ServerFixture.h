#pragma once

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/Operatore.h"
#include "platform/Socket.h"
#include "sessions/SocketsManager.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw::test {

// A temporary common data folder for the real server, with what the tests read back.
class ServerFixture : public ::testing::Test {
 protected:
  std::string DataFolder() const { return root_.Path() + "/Torvanelle/Torvanelle Quaywise"; }
  std::string Data(const std::string& name) const { return DataFolder() + "/" + name; }
  std::string Log() const { return ReadFile(Data(kErrorLogName)); }
  std::string Output() const { return ReadFile(root_ / "output.txt"); }
  std::map<std::string, std::string> Env() const {
    return {{"QUAYWISE_APPDATA", root_.Path()},
            {"QUAYWISE_SYSTEMD_DIR", root_.Path()},
            {kTestPortOffsetVariable, std::to_string(portOffset_)}};
  }
  // Where this test's server listens instead of a fixed port (the command protocol's 9393,
  // a configured web port, ...).
  uint16_t TestPort(uint16_t standard) const {
    return static_cast<uint16_t>(standard + portOffset_);
  }
  // Where this test's server listens for the command protocol (9393 in a shop).
  uint16_t CommandPort() const {
    return static_cast<uint16_t>(TSocketsManager::kDefaultPort + portOffset_);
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
  // A connection to the server's command port, once it listens (a failure otherwise; a
  // start on busy cores, with the gateway's, may take minutes).
  FrameClient Connect(ServerProcess& server) {
    auto c = FrameClient::ConnectWithin(CommandPort(), std::chrono::seconds(180));
    if (!c)
      ADD_FAILURE() << "no listener on " << CommandPort() << "; running=" << server.Running()
                    << "\n"
                    << Log() << Output();
    return c ? std::move(*c) : FrameClient();
  }
  // Asks the server to stop, as the service manager does, and expects a clean end.
  void Stop(ServerProcess& server) {
    server.Signal(SIGTERM);
    ExpectCleanExit(server);
  }
  void ExpectCleanExit(ServerProcess& server) {
    auto status = server.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_EQ(ServerProcess::ExitCode(*status), 0) << Log() << Output();
  }

  // The embedded database, which the first start creates and seeds.
  std::string DatabaseFile() const {
    return DataFolder() + "/Torvanelle Quaywise Access DB/TorvanelleQuaywise4.db";
  }
  // Runs statements on the database file while the server is stopped.
  void ExecuteOnDatabase(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &db), SQLITE_OK) << DatabaseFile();
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // A desk operator (id 5, group 2) with the password kept as the server keeps it.
  void AddDeskOperator(const std::string& login, const std::string& password) {
    ExecuteOnDatabase(
        "INSERT OR REPLACE INTO OperatorsGroups (IDOperatorsGroup, Description) "
        "VALUES (2, 'Desk');"
        "INSERT OR REPLACE INTO Operators (IDOperator, Login, Password, Name, LastName, EMail, "
        "IDOperatorsGroup) VALUES (5, '" +
        login + "', '" + ScrambleString(password, kDefaultOperatorPasswordKey) +
        "', 'Ada', 'Desk', '', 2);");
  }
  // Runs the server until it ends by itself; its exit code (-1000 when it did not end).
  int RunToEnd(std::vector<std::string> args, std::map<std::string, std::string> env) {
    ServerProcess server(std::move(args), std::move(env), root_ / "output.txt");
    auto status = server.WaitForExit(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "the server did not end";
    return status ? ServerProcess::ExitCode(*status) : -1000;
  }
  int RunToEnd(std::vector<std::string> args) { return RunToEnd(std::move(args), Env()); }

  // An offset that puts this test's command port on a port free a moment ago, so that
  // tests can run side by side; the server moves all its fixed ports by it. The port is
  // drawn below the kernel's ephemeral range (32768 up), where no client's connection can
  // take it first.
  static int FreePortOffset() {
    std::random_device seed;
    std::uniform_int_distribution<int> port(10000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int candidate = port(seed);
      try {
        TTcpSocket probe = TTcpSocket::Listen("0.0.0.0", static_cast<uint16_t>(candidate));
      } catch (const std::system_error&) {
        continue;  // taken: draw another
      }
      return candidate - int{TSocketsManager::kDefaultPort};
    }
    throw std::runtime_error("no free port for the test server");
  }

  TempDir root_;
  int portOffset_ = FreePortOffset();
};

}  // namespace qw::test
