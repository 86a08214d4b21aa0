#include "sessions/ConsoleNetworkCommands.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/NetworkMachines.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/AsciiText.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

const std::string kPingFailed = "ErrorMsg=Error in command executing !";
// The neighbour table of the reading thread's own network (/proc/net follows the
// process's first thread).
const std::string kThreadArpTable = "/proc/thread-self/net/arp";

// One scan of the network at a time; the consoles that ask meanwhile are answered by it.
class TMachineScan : public std::enable_shared_from_this<TMachineScan> {
 public:
  ~TMachineScan() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

  // Caller holds ServerLock (the dispatcher).
  void Request(TConnectionId connection) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(connection);
    if (running_) return;
    if (worker_.joinable()) worker_.join();  // the last one has ended: it posted its result
    running_ = true;
    worker_ = std::thread([this] { Scan(); });  // the destructor joins it
  }

 private:
  // The worker: no lock held while the names are looked up.
  void Scan() {
    std::vector<std::string> machines;
    bool scanned = true;
    try {
      machines = ListNetworkMachines(kThreadArpTable, [this](const std::string& address) {
        return stop_ ? std::string() : ResolveIPHostName(address);
      });
    } catch (const std::exception& e) {
      LogQuietly(std::string("Network scan failed : ") + e.what());
      scanned = false;
    }
    std::weak_ptr<TMachineScan> weak = weak_from_this();
    try {
      EngineLoop().Post([weak, machines = std::move(machines), scanned] {
        if (auto self = weak.lock()) self->Finish(machines, scanned);
      });
    } catch (const std::exception& e) {
      LogQuietly(std::string("Network scan : ") + e.what());
    }
  }

  // On the engine loop; takes ServerLock.
  void Finish(const std::vector<std::string>& machines, bool scanned) {
    std::vector<TConnectionId> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(waiting_);
      running_ = false;
    }
    ServerLockGuard lock(ServerLock());
    bool saved = false;
    if (scanned) {
      try {
        ServerConfig->NetworkList = machines;
        ServerConfig->Save();
        saved = true;
      } catch (const std::exception& e) {
        LogQuietly(std::string("Network list not saved : ") + e.what());
      }
    }
    TSocketsManager* server = SocketsManager.TryGet();
    if (!server) return;
    for (TConnectionId connection : waiting)
      server->SendToSocket(connection, saved ? "OK" : kPingFailed);
  }

  std::mutex mutex_;
  std::vector<TConnectionId> waiting_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

void SetFirewallState(TMessageContext& ctx) {
  const bool on = ascii::UpperCase(ascii::Trim(ctx.Values.StringValue("state", true))) == "TRUE";
  if (!SetWindowsFirewallMode(on)) {
    LogQuietly(std::string("The host firewall could not be switched ") + (on ? "on" : "off"));
    ctx.ReplyCommandError(ctx.Entry.label);
    return;
  }
  ctx.SendReply("OK");
}

}  // namespace

void RegisterConsoleNetworkCommands(TSocketsManager& server) {
  server.RegisterHandler(235, [scan = std::make_shared<TMachineScan>()](TMessageContext& ctx) {
    if (ctx.OwnOrigin) return;  // nobody to answer
    scan->Request(ctx.Connection);
  });
  server.RegisterHandler(252, SetFirewallState);
}

}  // namespace qw
