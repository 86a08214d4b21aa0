// The login request to an outside RADIUS server, against a real one (freeradius) that the
// test starts on a loopback port with a users file of its own and stops by its pid.
#include "aaa/RadiusOutsideLogin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "sessions/ConnectionManager.h"
#include "sessions/RadiusDecisions.h"
#include "support/DataFolder.h"
#include "support/TempDir.h"

extern char** environ;

namespace qw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOutsideSecret = "outside-secret";

// A free UDP port on loopback a moment ago.
uint16_t FreeUdpPort() {
  TUdpSocket probe = TUdpSocket::Bind("127.0.0.1", 0);
  return probe.LocalPort();
}

class OutsideRadiusServer {
 public:
  OutsideRadiusServer(const test::TempDir& dir, uint16_t port) {
    const std::string d = dir.Path();
    test::PutFile(dir, "users", "outsider Cleartext-Password := \"OutPass\"\n");
    test::PutFile(dir, "radiusd.conf",
                  "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = /var\n"
                  "sbindir = /usr/sbin\nlogdir = " +
                      d + "\nraddbdir = " + d + "\nradacctdir = " + d +
                      "\nname = freeradius\nconfdir = " + d + "\nrun_dir = " + d +
                      "\ndb_dir = " + d + "\nlibdir = /usr/lib/freeradius\npidfile = " + d +
                      "/radiusd.pid\nmax_request_time = 30\ncleanup_delay = 5\n"
                      "max_requests = 1024\nhostname_lookups = no\n"
                      "log {\n destination = stderr\n}\nsecurity {\n allow_core_dumps = no\n}\n"
                      "client localhost {\n ipaddr = 127.0.0.1\n secret = " +
                      kOutsideSecret + "\n}\nmodules {\n files {\n  filename = " + d +
                      "/users\n }\n pap {\n }\n}\nserver default {\n listen {\n  type = auth\n"
                      "  ipaddr = 127.0.0.1\n  port = " +
                      std::to_string(port) +
                      "\n }\n authorize {\n  files\n  pap\n }\n authenticate {\n"
                      "  Auth-Type PAP {\n   pap\n  }\n }\n}\n");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = d + "/output.txt";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string program = "freeradius", x = "-X", dflag = "-d", dirText = d;
    char* argv[] = {program.data(), x.data(), dflag.data(), dirText.data(), nullptr};
    if (::posix_spawnp(&pid_, "freeradius", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    log_ = log;
  }
  ~OutsideRadiusServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }
  // Ready once it says so in its output (bounded).
  bool WaitReady() const {
    for (int i = 0; i < 100; ++i) {
      if (test::ReadFile(log_).find("Ready to process requests") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string Output() const { return test::ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

class RadiusOutsideLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FindExecutable("freeradius")) GTEST_SKIP() << "freeradius (Debian freeradius) missing";
    port_ = FreeUdpPort();
    server_ = std::make_unique<OutsideRadiusServer>(dir_, port_);
    ASSERT_TRUE(server_->Started());
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
  }
  bool Ask(const std::string& login, const std::string& password,
           const std::string& secret = kOutsideSecret) {
    return SendRadiusLoginRequestTo("127.0.0.1", port_, secret, login, password, 2, 500ms);
  }
  test::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<OutsideRadiusServer> server_;
};

TEST_F(RadiusOutsideLoginTest, AcceptedOnlyOnTheOutsideServersAccept) {
  EXPECT_TRUE(Ask("outsider", "OutPass")) << server_->Output();
  EXPECT_FALSE(Ask("outsider", "wrong"));
  EXPECT_FALSE(Ask("stranger", "OutPass"));
  // With another secret the server answers nothing we can trust.
  EXPECT_FALSE(Ask("outsider", "OutPass", "not-the-secret"));
  // The server saw the password hidden with the secret, and our NAS identifier.
  EXPECT_NE(server_->Output().find("NAS-Identifier = \"16480\""), std::string::npos);
  // Nobody listening: not accepted, within the tries' bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendRadiusLoginRequestTo("127.0.0.1", FreeUdpPort(), kOutsideSecret, "outsider",
                                        "OutPass", 2, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RadiusOutsideLoginTest, TheManagersRequestLetsGoOfTheLockWhileItWaits) {
  test::ScopedDataFolder data;
  ServerConfig.Set(std::make_unique<TServerConfig>());
  ServerConfig->ExternalRadiusServer.Hostname = " 127.0.0.1 ";
  ServerConfig->ExternalRadiusServer.Port = port_;
  ServerConfig->ExternalRadiusServer.SharedSecret = kOutsideSecret;
  // The program's outside login, with shorter tries, and a look at the lock as it starts.
  class ProbingLogin : public TOutsideRadiusLogin {
   public:
    bool Accepts(const std::string& host, uint16_t port, const std::string& secret,
                 const std::string& login, const std::string& password) override {
      std::thread probe([&] {
        if (ServerLock().try_lock()) {
          freeDuringWait = true;
          ServerLock().unlock();
        }
      });
      probe.join();
      return SendRadiusLoginRequestTo(host, port, secret, login, password, 2, 500ms);
    }
    std::atomic<bool> freeDuringWait{false};
  };
  auto outside = std::make_shared<ProbingLogin>();
  OutsideRadiusLogin.Set(outside);
  const std::atomic<bool>& freeDuringWait = outside->freeDuringWait;
  TConnectionManager manager(nullptr);
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_TRUE(manager.SendRadiusLoginRequest("outsider", "OutPass"));
    EXPECT_FALSE(manager.SendRadiusLoginRequest("outsider", "nope"));
    EXPECT_EQ(ServerLockDepth(), 1);
  }
  EXPECT_TRUE(freeDuringWait);
  OutsideRadiusLogin.Clear();
  ServerConfig.Reset();
}

}  // namespace
}  // namespace qw
