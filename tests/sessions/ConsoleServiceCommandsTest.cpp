// Console requests that touch the server itself, on a command server on loopback with the
// real handlers and a database of both kinds: the compaction's wait for the consoles, a
// new configuration file that fails before it replaces the old one, a scheduled task run
// at once, and the close of a remote location's session.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <atomic>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Folders.h"
#include "ConsoleSupport.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConsoleFileCommands.h"
#include "sessions/ConsoleServiceCommands.h"
#include "sessions/ConsoleWorkstationCommands.h"
#include "sessions/RadiusDisconnectSender.h"
#include "sessions/ScheduledTaskCommand.h"
#include "support/Occurrences.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

constexpr auto kConsolesLeaveWithin = 400ms;

class CountingApplier : public TConfigurationApplier {
 public:
  void ApplyConfiguration() override { ++calls; }
  std::atomic<int> calls{0};
};

class RecordingRunner : public TScheduledTaskRunner {
 public:
  void RunTaskNow(int32_t id) override { ran.push_back(id); }
  std::vector<int32_t> ran;  // engine thread only, read after the reply
};

class RecordingDisconnect : public TRadiusDisconnectSender {
 public:
  bool SendDisconnect(const TDisconnectRequest& request) override {
    sent.push_back(request);
    return true;
  }
  std::vector<TDisconnectRequest> sent;
};

// The folder made immutable for the life of the object: nothing can be created in it or
// renamed into it, whoever asks. Why() says why it could not be done.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) {
      why_ = "the folder's attributes cannot be read";
      return;
    }
    int immutable = flags_ | FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) != 0)
      why_ = "the file system has no immutable attribute";
    else
      set_ = true;
  }
  ~ImmutableFolder() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  const std::string& Why() const { return why_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
  std::string why_;
};

class ConsoleServiceCommandsTest : public test::ConsoleServerTest {
 protected:
  void Register(TSocketsManager& server) override {
    RegisterConsoleServiceCommands(server, kConsolesLeaveWithin);
    RegisterConsoleFileCommands(server);
    RegisterConsoleWorkstationCommands(server);
    RegisterScheduledTaskCommand(server);
  }
  std::string Ask(FrameClient& desk, const std::string& body) {
    desk.Send(body);
    auto reply = NextNot200(desk, 10s);
    return reply ? *reply : std::string("(no reply)");
  }
  // Waits (bounded) until the log holds text; whether it came.
  bool LogHolds(const std::string& text, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_P(ConsoleServiceCommandsTest, ACompactionWaitsForTheConsolesAndRunsOnceTheyLeave) {
  {
    // One stays: nothing is compacted, and its requests are served meanwhile.
    FrameClient desk = Console(1);
    FrameClient other = Console(2);
    EXPECT_EQ(Ask(desk, "TipoMessaggio=242"), "OK");
    for (FrameClient* c : {&desk, &other}) {
      auto notice = NextNot200(*c, 5s);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->rfind("Tipomessaggio=241\r\nCloseMsg=", 0), 0u) << *notice;
    }
    EXPECT_EQ(Ask(other, "TipoMessaggio=248\r\nLock=TRUE"), "OK");
    EXPECT_TRUE(LogHolds("Database compaction skipped: a console stayed connected")) << Log();
    EXPECT_EQ(Log().find("Database compact"), Log().find("Database compaction skipped"));
  }
  // All leave: the compaction runs, once.
  FrameClient desk = Console(3);
  EXPECT_EQ(Ask(desk, "TipoMessaggio=242"), "OK");
  ASSERT_TRUE(NextNot200(desk, 5s));  // the notice to close
  desk = FrameClient();
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto ran = [&] {
    return test::Occurrences(Log(), "Database compacted") +
           test::Occurrences(Log(), "Database compaction failed");
  };
  while (ran() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(kConsolesLeaveWithin);  // a second run would come by now
  EXPECT_EQ(ran(), 1u) << Log();
  EXPECT_EQ(test::Occurrences(Log(), "Database compaction skipped"), 1u) << Log();
}

// 227: a configuration that cannot be written leaves file and running settings as they
// were and restarts nothing; a clean one replaces both and applies them once.
TEST_P(ConsoleServiceCommandsTest, ANewConfigurationIsAppliedOnlyOnceItIsInPlace) {
  auto gateway = std::make_shared<CountingApplier>();
  TScopedHook<TConfigurationApplier> hook(GatewayConfigurationApplier, gateway);
  const std::string ini = GetDataFolder() + "/QuaywiseServer.ini";
  FrameClient desk = Console(1);
  auto send = [&](const std::string& text) {
    return Ask(desk, "TipoMessaggio=227\r\nFilename=" + ini + "\r\nFileKind=1\r\nFileData=" + text +
                         "\r\n");
  };
  const std::string first = "[Misc]\r\nDisconnectMinutes=7";
  ASSERT_EQ(send(first), "UPDATED");
  EXPECT_EQ(test::ReadFile(ini), first);
  EXPECT_EQ(gateway->calls.load(), 1);
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(ServerConfig->DisconnectMinutes, 7);
  }
  {
    ImmutableFolder frozen(GetDataFolder());
    if (!frozen.Why().empty()) GTEST_SKIP() << frozen.Why();
    EXPECT_EQ(send("[Misc]\r\nDisconnectMinutes=9"),
              "ErrorMsg=Error in command executing ! Source : SendFileToServer");
  }
  EXPECT_EQ(test::ReadFile(ini), first);
  EXPECT_EQ(gateway->calls.load(), 1) << "the gateway restarted on a configuration not in place";
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(ServerConfig->DisconnectMinutes, 7);
  }
  ASSERT_EQ(send("[Misc]\r\nDisconnectMinutes=9"), "UPDATED");
  EXPECT_EQ(gateway->calls.load(), 2);
}

TEST_P(ConsoleServiceCommandsTest, AScheduledTaskRunsAtOnceThroughTheSchedulersRunner) {
  FrameClient desk = Console(1);
  EXPECT_EQ(Ask(desk, "TipoMessaggio=238\r\nIDScheduledTask=4"),
            "ErrorMsg=Error in command executing ! Source : RequestRunScheduledTask")
      << "no scheduler";
  auto runner = std::make_shared<RecordingRunner>();
  TScopedHook<TScheduledTaskRunner> hook(ScheduledTaskRunner, runner);
  EXPECT_EQ(Ask(desk, "TipoMessaggio=238\r\nIDScheduledTask=4"), "Ok");
  EXPECT_EQ(Ask(desk, "TipoMessaggio=238"), "Ok");
  ServerLockGuard lock(ServerLock());
  EXPECT_EQ(runner->ran, (std::vector<int32_t>{4, 0}));
}

// A remote location's session: the first close asks its access server, the second ends
// it here.
TEST_P(ConsoleServiceCommandsTest, ARemoteLocationsSessionIsAskedToEndThenClosed) {
  auto sender = std::make_shared<RecordingDisconnect>();
  TScopedHook<TRadiusDisconnectSender> hook(RadiusDisconnectSender, sender);
  const int32_t id = AddUser("roamer");
  TDbRecord w;
  w.Set("ComputerName", "10.20.0.7");
  w.Set("IP", "10.20.0.7");
  w.Set("IDWorkstationType", kWorkstationPC);
  w.Set("ConncectionType", kConnectionRemoteLocation);
  w.Set("InfoFlags", kFlagSessionOpen);
  w.Set("IDUser", id);
  const int32_t device = Insert("Workstations", w);
  {
    ServerLockGuard lock(ServerLock());
    auto s = std::make_unique<TConnectedUser>();
    s->IDUser = id;
    s->Login = "roamer";
    s->ConncectionType = kConnectionRemoteLocation;
    s->IDWorkstation = device;
    s->NASIdentifier = "shop-2";
    s->IP = "10.20.0.7";
    s->NavigationMode = 2;
    ConnectionManager->Add(std::move(s));
  }
  FrameClient desk = Console(1);
  const std::string close = "TipoMessaggio=202\r\nIDWorkstation=" + std::to_string(device);
  EXPECT_EQ(Ask(desk, close), "OK");
  {
    ServerLockGuard lock(ServerLock());
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].NASIdentifier, "shop-2");
    EXPECT_EQ(sender->sent[0].UserName, "roamer");
    EXPECT_EQ(sender->sent[0].IP, "10.20.0.7");
    EXPECT_GE(ConnectionManager->IndexOfUser(id), 0) << "closed before the access server ended it";
  }
  EXPECT_EQ(Ask(desk, close), "OK");
  ServerLockGuard lock(ServerLock());
  EXPECT_EQ(sender->sent.size(), 1u);
  EXPECT_LT(ConnectionManager->IndexOfUser(id), 0);
}

QW_DATABASE_TEST_P(ConsoleServiceCommandsTest);

}  // namespace
}  // namespace qw
