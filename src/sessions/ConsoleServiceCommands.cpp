#include "sessions/ConsoleServiceCommands.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DataStoreTexts.h"
#include "sessions/FailureThrottle.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// Runs a labelled request: a failure answers the console with the label.
template <class Fn>
void Labelled(TMessageContext& ctx, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
    ctx.ReplyCommandError(ctx.Entry.label);
  }
}

// Peer addresses whose failed operator checks are remembered at most.
constexpr size_t kMaxOperatorCheckAddresses = 4096;

// Failed operator checks: throttled per peer address (the lockout is both the window of
// the failures and the pause), logged once per burst.
struct TOperatorChecks {
  TOperatorChecks(int32_t maxFailures, std::chrono::seconds lockout)
      : lockout(lockout),
        throttle({maxFailures, lockout, lockout, kMaxOperatorCheckAddresses}),
        log(lockout, [](const std::string& line) { LogQuietly(line); }) {}

  const std::chrono::seconds lockout;
  TFailureThrottle throttle;
  TLogBursts log;
};

std::shared_ptr<TOperatorChecks> NewOperatorChecks() {
  int32_t failures = 5, lockout = 60;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    failures = config->OperatorCheckFailures;
    lockout = std::max(1, config->OperatorCheckLockoutSeconds);
  }
  return std::make_shared<TOperatorChecks>(failures, std::chrono::seconds(lockout));
}

// What the log shows of a login a peer typed: one short line.
std::string LoggedLogin(std::string login) {
  constexpr size_t kShown = 40;
  if (login.size() > kShown) login = login.substr(0, kShown) + "...";
  return login;
}

void CheckOperatorRequest(TMessageContext& ctx, TOperatorChecks& checks) {
  Labelled(ctx, [&] {
    const std::string address = ctx.Server.PeerAddress(ctx.Connection);
    const auto now = TLogBursts::Clock::now();
    const auto throttleNow =
        std::chrono::duration_cast<TFailureThrottle::TTime>(now.time_since_epoch());
    const std::string login = ctx.Values.StringValue("Login", true, "");
    const bool locked = checks.throttle.Blocked(address, throttleNow);
    int32_t id = -1;
    if (!locked)
      id = GestoreOperatoriServer->CheckOperator(login,
                                                 ctx.Values.StringValue("Password", true, ""));
    if (id >= 0) {
      checks.throttle.Passed(address, throttleNow);
    } else {
      const bool pauses = !locked && checks.throttle.Failed(address, throttleNow);
      std::string line =
          "Failed operator check from " + address + " (login \"" + LoggedLogin(login) + "\")";
      if (pauses)
        line += "; checks from there fail for " + std::to_string(checks.lockout.count()) + " s";
      checks.log.Note("Failed operator checks from " + address, line, now);
    }
    // The connection is now this operator's (or nobody's, after a failed check).
    if (TSocketInfo* info = ctx.Info()) info->IDOperator = id;
    ctx.SendReply("IDOperator=" + std::to_string(id));
  });
}

void LoginOperatorRequest(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    int32_t idOperator = ctx.GetIDOperator();
    TGestoreOperatoriServer& operators = *GestoreOperatoriServer;
    int32_t session = operators.LoginOperator(idOperator);
    std::vector<TCodiceOperazione> rights;
    if (int i = operators.IndexOfOperator(idOperator); i >= 0)
      rights = operators.Operators()[i].Operations;
    std::string reply = "IDOperatorSession=" + std::to_string(session) +
                        "\r\nNumOperations=" + std::to_string(rights.size());
    for (size_t i = 0; i < rights.size(); ++i)
      reply += "\r\nOperationCode" + std::to_string(i + 1) + "=" +
               std::to_string(rights[i].OperationCode);
    ctx.SendReply(reply);
  });
}

void SelectTrace(TMessageContext& ctx) {
  SetRemoteLogMask(static_cast<uint32_t>(ctx.Values.IntValue("DebugLevel", false, 0)));
}

}  // namespace

void RegisterConsoleServiceCommands(TSocketsManager& server) {
  server.RegisterHandler(246, SelectTrace);
  server.RegisterHandler(253, [checks = NewOperatorChecks()](TMessageContext& ctx) {
    CheckOperatorRequest(ctx, *checks);
  });
  server.RegisterHandler(254, LoginOperatorRequest);
}

}  // namespace qw
