#include "sessions/ConsoleServiceCommands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/MsgText.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/Compaction.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "service/ServiceRestart.h"
#include "sessions/Cache.h"
#include "sessions/ConnectionManager.h"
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

// Keys remembered at most by each of the operator checks' throttles.
constexpr size_t kMaxOperatorCheckKeys = 4096;
// Addresses an operator's login passed from, remembered per login (the newest first).
constexpr size_t kMaxTrustedAddresses = 8;
// Characters of a login that tell logins apart in the throttles and the log.
constexpr size_t kLoginKeyLength = 64;

using TCheckClock = std::chrono::steady_clock;

// Failed operator checks, throttled three ways:
// - per peer address: a pause in which every check from there fails (the lockout is both
//   the window of the failures and the pause);
// - per login and address: the same count over the login's longer window;
// - per login across addresses: a hold that grows while the guessing goes on. During a
//   hold the login's checks fail unchecked from every address that failed it, unless the
//   login passed from there before; an address that has not failed it (the operator's own
//   console) is still checked, so the login is slowed down, never locked.
// A failure is counted only when the password was really checked. Logged once per burst.
struct TOperatorChecks {
  struct TSettings {
    int32_t failures = 5;
    std::chrono::seconds lockout{60};
    int32_t loginFailures = 10;
    std::chrono::seconds loginDelay{10};
    std::chrono::seconds loginMaxDelay{600};
  };

  explicit TOperatorChecks(const TSettings& s)
      : settings(s),
        byAddress({s.failures, s.lockout, s.lockout, kMaxOperatorCheckKeys}),
        byLoginAndAddress(
            {s.failures, std::max(s.lockout, s.loginMaxDelay), s.lockout, kMaxOperatorCheckKeys}),
        byLogin({s.loginFailures, s.loginMaxDelay, s.loginDelay, kMaxOperatorCheckKeys,
                 s.loginMaxDelay}),
        log(s.lockout, [](const std::string& line) { LogQuietly(line); }) {}

  bool Trusted(const std::string& login, const std::string& address) const {
    auto it = passedFrom.find(login);
    return it != passedFrom.end() &&
           std::find(it->second.begin(), it->second.end(), address) != it->second.end();
  }
  void Trust(const std::string& login, const std::string& address) {
    std::vector<std::string>& addresses = passedFrom[login];
    std::erase(addresses, address);
    addresses.insert(addresses.begin(), address);
    if (addresses.size() > kMaxTrustedAddresses) addresses.pop_back();
  }

  const TSettings settings;
  TFailureThrottle byAddress;
  TFailureThrottle byLoginAndAddress;
  TFailureThrottle byLogin;
  // Filled only by checks that passed, so it holds real operators' logins only.
  std::unordered_map<std::string, std::vector<std::string>> passedFrom;
  TLogBursts log;
};

std::shared_ptr<TOperatorChecks> NewOperatorChecks() {
  TOperatorChecks::TSettings s;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    s.failures = config->OperatorCheckFailures;
    s.lockout = std::chrono::seconds(std::max(1, config->OperatorCheckLockoutSeconds));
    s.loginFailures = config->OperatorLoginFailures;
    s.loginDelay = std::chrono::seconds(std::max(1, config->OperatorLoginDelaySeconds));
    s.loginMaxDelay = std::max(
        s.loginDelay, std::chrono::seconds(std::max(1, config->OperatorLoginMaxDelaySeconds)));
  }
  return std::make_shared<TOperatorChecks>(s);
}

// What the log shows of a login a peer typed: one short line.
std::string LoggedLogin(std::string login) {
  constexpr size_t kShown = 40;
  if (login.size() > kShown) login = login.substr(0, kShown) + "...";
  return login;
}

// The throttles' key of a login: the database compares logins without regard to case.
std::string LoginKey(std::string_view login) {
  std::string key = ascii::LowerCase(ascii::Trim(login));
  if (key.size() > kLoginKeyLength) key.resize(kLoginKeyLength);
  return key;
}

void CheckOperatorRequest(TMessageContext& ctx, TOperatorChecks& checks) {
  Labelled(ctx, [&] {
    const std::string address = ctx.Server.PeerAddress(ctx.Connection);
    const auto now = TCheckClock::now();
    const auto throttleNow =
        std::chrono::duration_cast<TFailureThrottle::TTime>(now.time_since_epoch());
    const std::string login = ctx.Values.StringValue("Login", true, "");
    const std::string loginKey = LoginKey(login);
    const std::string pairKey = loginKey + "\n" + address;
    const bool held = checks.byLogin.Blocked(loginKey, throttleNow) &&
                      checks.byLoginAndAddress.Counting(pairKey, throttleNow) &&
                      !checks.Trusted(loginKey, address);
    const bool refused = checks.byAddress.Blocked(address, throttleNow) ||
                         checks.byLoginAndAddress.Blocked(pairKey, throttleNow) || held;
    int32_t id = -1;
    if (!refused)
      id = GestoreOperatoriServer->CheckOperator(login,
                                                 ctx.Values.StringValue("Password", true, ""));
    if (id >= 0) {
      checks.byAddress.Passed(address, throttleNow);
      checks.byLoginAndAddress.Passed(pairKey, throttleNow);
      checks.Trust(loginKey, address);
    } else {
      bool pauses = false, holds = false;
      if (!refused) {
        pauses = checks.byAddress.Failed(address, throttleNow);
        checks.byLoginAndAddress.Failed(pairKey, throttleNow);
        holds = checks.byLogin.Failed(loginKey, throttleNow);
      }
      std::string line =
          "Failed operator check from " + address + " (login \"" + LoggedLogin(login) + "\")";
      if (pauses)
        line += "; checks from there fail for " + std::to_string(checks.settings.lockout.count()) +
                " s";
      checks.log.Note("Failed operator checks from " + address, line, now);
      if (holds) {
        const auto hold = std::chrono::duration_cast<std::chrono::seconds>(
            checks.byLogin.BlockedUntil(loginKey) - throttleNow);
        checks.log.Note("Operator logins held back",
                        "Operator login \"" + LoggedLogin(login) +
                            "\" failed too often; its checks fail for " +
                            std::to_string(hold.count()) +
                            " s from every address that failed it and never passed it",
                        now);
      }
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

// Money as whole cents, rounded.
std::string CentsText(Money amount) {
  return std::to_string(std::llround(amount.ToDouble() * 100));
}

void SessionDetails(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    TConnectionManager& manager = *ConnectionManager;
    const int i = manager.IndexOfUser(ctx.Values.IntValue("IDUser"));
    if (i < 0) {
      ctx.SendReply("ErrorMsg=NOTFOUND");
      return;
    }
    const TConnectedUser& s = manager.Session(i);
    ctx.SendReply(
        std::string("VoIP.TelefonataInCorso=") + (s.VoIP.TelefonataInCorso ? "TRUE" : "FALSE") +
        "\r\nVoip.InizioTelefonataCorrente=" + DateTimeToMsgText(s.VoIP.InizioTelefonataCorrente) +
        "\r\nVoip.CostoTelefonataInCorso=" + CentsText(s.VoIP.CostoTelefonataInCorso) +
        "\r\nVoip.TelefonateCompletate=" + std::to_string(s.VoIP.TelefonateCompletate) +
        "\r\nTotaleAddebitiEffettuati=" + CentsText(s.Cost) +
        "\r\nVoip.TelephoneNumber=" + ascii::WithoutLineBreaks(s.VoIP.TelephoneNumber) +
        "\r\nTrafficoGeneratoByte=" + std::to_string(s.TrafficoGeneratoByte) + "\r\n");
  });
}

// The consoles' exclusive lock: taken by one console at a time, released by any.
void ConsoleLock(TMessageContext& ctx) {
  TConnectionManager& manager = *ConnectionManager;
  if (ascii::UpperCase(ascii::Trim(ctx.Values.StringValue("Lock", true))) != "TRUE") {
    manager.ConsoleLock = false;
    ctx.SendReply("OK");
  } else if (!manager.ConsoleLock) {
    manager.ConsoleLock = true;
    ctx.SendReply("OK");
  } else {
    ctx.SendReply("ErrorMsg=" + Translate(1515));
  }
}

// Ends an operator session of the connection's own operator only.
void OperatorLogout(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const int64_t changed = dmDBCommon->ExecSQL(
        "Update OperatorsSessions Set EndDate=? Where IDOperatorSession=? And IDOperator=?",
        {TDbParam::DateTime(Now()), ctx.Values.IntValue("IDOperatorSession"), ctx.GetIDOperator()});
    if (changed == 0) throw std::runtime_error("not a session of this operator");
    ctx.SendReply("OK");
  });
}

void DatabaseConnectionState(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    TdmDBCommon& db = *dmDBCommon;
    if (ascii::UpperCase(ascii::Trim(ctx.Values.StringValue("Open", true))) == "TRUE") {
      if (!db.ConnectDB(GetAccessDataFolder(), db.Settings().DBType, false, false))
        throw std::runtime_error("the database did not connect");
    } else {
      ConnectionManager->ConsoleLock = false;
      ConnectionManager->LogoutAll();
      ctx.Server.SendToAllWorkstations("TipoMessaggio=3\r\n");
      db.CloseConnection();
    }
    ctx.SendReply("OK");
  });
}

// Compaction needs the consoles gone: they are told, then waited for.
void CompactDatabaseRequest(TMessageContext& ctx, std::chrono::milliseconds consolesLeaveWithin) {
  Labelled(ctx, [&] {
    ctx.SendReply("OK");
    ctx.Server.SendToAllConsoles("Tipomessaggio=241\r\nCloseMsg=" + Translate(1414));
    ctx.Server.WaitForManagersToClose(consolesLeaveWithin, [](bool none) {
      if (!none) {
        LogQuietly("Database compaction skipped: a console stayed connected");
        return;
      }
      try {
        CompactDatabase(*dmDBCommon, true);
        LogQuietly("Database compacted", kLogNotice);
      } catch (const std::exception& e) {
        LogQuietly(std::string("Database compaction failed : ") + e.what());
      }
    });
  });
}

// After a database import: every session closed, the consoles and workstations told;
// then a server database is taken up by a new start of the program (the service manager
// starts it again on exit status kExitStatusRestart), an embedded one by a new
// connection.
void ReopenDatabase(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    ctx.SendReply("OK");
    ConnectionManager->LogoutAll();
    ctx.Server.SendToAllConsoles("Tipomessaggio=241\r\nCloseMsg=",
                                 ctx.Values.IntValue("IDManager", true, -1));
    ctx.Server.SendToAllWorkstations("TipoMessaggio=3\r\n");
    TdmDBCommon& db = *dmDBCommon;
    const bool postImport =
        ascii::UpperCase(ascii::Trim(ctx.Values.StringValue("PostImport", true))) == "TRUE";
    if (postImport && db.Settings().DBType != kDbEmbedded) {
      if (std::shared_ptr<TServiceRestart> restart = ServiceRestart.Get()) {
        LogQuietly("The server stops to start again on the imported database", kLogNotice);
        restart->StopForRestart();
        return;
      }
      throw std::runtime_error("the server cannot restart itself");
    }
    db.CloseConnection();
    ServerConfig->Load();
    if (!db.InitDBForServer()) throw std::runtime_error("the database did not reconnect");
  });
}

void RebuildClientConfiguration(TMessageContext&) {
  Cache->Rebuild();
}

void SelectTrace(TMessageContext& ctx) {
  SetRemoteLogMask(static_cast<uint32_t>(ctx.Values.IntValue("DebugLevel", false, 0)));
}

}  // namespace

void RegisterConsoleServiceCommands(TSocketsManager& server,
                                    std::chrono::milliseconds consolesLeaveWithin) {
  server.RegisterHandler(232, RebuildClientConfiguration);
  server.RegisterHandler(234, SessionDetails);
  server.RegisterHandler(242, [consolesLeaveWithin](TMessageContext& ctx) {
    CompactDatabaseRequest(ctx, consolesLeaveWithin);
  });
  server.RegisterHandler(243, ReopenDatabase);
  server.RegisterHandler(248, ConsoleLock);
  server.RegisterHandler(250, OperatorLogout);
  server.RegisterHandler(251, DatabaseConnectionState);
  server.RegisterHandler(246, SelectTrace);
  server.RegisterHandler(253, [checks = NewOperatorChecks()](TMessageContext& ctx) {
    CheckOperatorRequest(ctx, *checks);
  });
  server.RegisterHandler(254, LoginOperatorRequest);
}

}  // namespace qw
